"""The Anthropic adapter against a fake client module (never the network)."""

import sys
import types

import pytest

from morvik_duckdb.nlq.llm import AnthropicGenerationError, anthropic_generate_fn


def block(type_, text=None):
    fields = {} if type_ is None else {"type": type_}
    if text is not None:
        fields["text"] = text
    return types.SimpleNamespace(**fields)


@pytest.fixture
def fake(monkeypatch):
    """A stand-in `anthropic` module; `fake.response` is what the next request returns."""
    state = types.SimpleNamespace(clients=[], requests=[], response=None)

    class Anthropic:
        def __init__(self, **kwargs):
            state.clients.append(kwargs)
            self.messages = self

        def create(self, **kwargs):
            state.requests.append(kwargs)
            return state.response

    monkeypatch.setitem(sys.modules, "anthropic", types.SimpleNamespace(Anthropic=Anthropic))
    return state


def respond(fake, stop_reason, *blocks, **extra):
    fake.response = types.SimpleNamespace(content=list(blocks), stop_reason=stop_reason, **extra)


@pytest.mark.parametrize("api_key, client_args", [(None, {}), ("", {}), ("k", {"api_key": "k"})])
def test_client_and_request(fake, api_key, client_args):
    respond(fake, "end_turn", block("thinking"), block("text", "a"), block(None), block("text", "b"))
    generate = anthropic_generate_fn(api_key=api_key)
    assert generate("P") == "ab"
    assert fake.clients == [client_args]
    assert fake.requests == [{"model": "claude-sonnet-5", "max_tokens": 8000,
                              "messages": [{"role": "user", "content": "P"}]}]


def test_refusal_and_cut_off(fake):
    respond(fake, "refusal", block("text", "partial"), stop_details={"why": "x"})
    with pytest.raises(AnthropicGenerationError) as caught:
        anthropic_generate_fn()("P")
    assert (str(caught.value), caught.value.partial_text, caught.value.stop_details) == (
        "the model declined to answer this question", "partial", {"why": "x"})
    respond(fake, "max_tokens", block("text", "half"), stop_details={"why": "x"})
    with pytest.raises(AnthropicGenerationError, match="hit the 500-token cap") as caught:
        anthropic_generate_fn(max_tokens=500)("P")
    assert caught.value.stop_details is None and caught.value.partial_text == "half"


def test_the_key_is_never_in_an_error_text(fake):
    respond(fake, "refusal")
    with pytest.raises(AnthropicGenerationError) as caught:
        anthropic_generate_fn(api_key="sk-secret-value")("P")
    assert "sk-secret" not in str(caught.value) and "sk-secret" not in repr(vars(caught.value))


def test_missing_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "anthropic", None)
    with pytest.raises(ImportError, match="requires the 'anthropic' package"):
        anthropic_generate_fn()

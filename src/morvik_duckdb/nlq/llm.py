"""The built-in language model: Claude through the Anthropic Messages API.

The `anthropic` package is optional (the `nlq` extra) and imported only when
`anthropic_generate_fn` is called. The API key is passed to the client and never
printed, logged or kept anywhere else; without one the client reads ANTHROPIC_API_KEY.
"""


class AnthropicGenerationError(Exception):
    """The model answered with nothing usable: a refusal, or a reply cut off by the budget."""

    def __init__(self, message, stop_reason=None, stop_details=None, partial_text=""):
        super().__init__(message)
        self.stop_reason = stop_reason
        self.stop_details = stop_details
        self.partial_text = partial_text


def anthropic_generate_fn(model="claude-sonnet-5", api_key=None, max_tokens=8000):
    """A generate_fn (prompt text in, reply text out) backed by one Anthropic client."""
    try:
        import anthropic
    except ImportError as error:
        raise ImportError(
            "anthropic_generate_fn requires the 'anthropic' package. Install it with "
            "`pip install morvik_duckdb[nlq]` or `pip install anthropic`.") from error
    client = anthropic.Anthropic(api_key=api_key) if api_key else anthropic.Anthropic()

    def _generate(prompt):
        response = client.messages.create(
            model=model, max_tokens=max_tokens,
            messages=[{"role": "user", "content": prompt}])
        text = "".join(block.text for block in response.content
                       if getattr(block, "type", None) == "text")
        if response.stop_reason == "refusal":
            raise AnthropicGenerationError(
                "the model declined to answer this question", stop_reason=response.stop_reason,
                stop_details=getattr(response, "stop_details", None), partial_text=text)
        if response.stop_reason == "max_tokens":
            raise AnthropicGenerationError(
                "the generated query hit the " + str(max_tokens) + "-token cap before it was "
                "complete -- try a higher max_tokens, or a simpler/narrower question",
                stop_reason=response.stop_reason, partial_text=text)
        return text

    return _generate

"""Code outside `model/` touches few attributes of the model: the state its layers share lives on
the model's session (`sql.model_session`), handed to each layer, not in flags set on the model.

The figures are ceilings at what the code has reached: they may fall, never grow (lower them when
they fall). The goal is at most 10 model attribute names touched outside `model/`. How a model
object and a use are recognised: `model_attributes`.
"""

import pytest

import model_attributes

CEILINGS = {"names": 106, "private": 69, "shared": 36}

# State that lives on the session now (the rules', the schema's): no code outside `model/` touches it on
# the model.
MOVED_TO_SESSION = ("datalog_dirty", "_datalog_data_dirty", "_evaluating_datalog", "_marking_rule_only",
                    "_rule_inserts", "_rule_inserts_in_transaction", "_schema_dirty")


def test_the_uses_are_read_across_the_package():
    uses = model_attributes.uses()
    assert len(uses) > 500
    assert {model_attributes.top_package(use.module) for use in uses} >= {"proxy", "query", "reasoners", "sql"}


@pytest.mark.parametrize("figure", sorted(CEILINGS))
def test_model_attributes_touched_outside_model_do_not_grow(figure):
    assert model_attributes.figures()[figure] <= CEILINGS[figure]


def test_the_rule_state_is_reached_through_the_session():
    touched = {use.name: use for use in model_attributes.uses() if use.name in MOVED_TO_SESSION}
    assert touched == {}

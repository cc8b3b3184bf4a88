"""Code outside `model/` touches few attributes of the model: the state its layers share lives on
the model's session (`sql.model_session`), handed to each layer, not in flags set on the model.

The figures are ceilings at what the code has reached: they may fall, never grow (lower them when
they fall). The goal is at most 10 model attribute names touched outside `model/`. How a model
object and a use are recognised: `model_attributes`.
"""

import ast
import dataclasses

import pytest

import model_attributes
from morvik_duckdb.sql.model_session import ModelSession

CEILINGS = {"names": 10, "private": 0, "shared": 3, "beyond_user_api": 1}

# The model's documented user API: a reasoner or a tool that declares, queries or closes through
# these builds on the model the way a user would, and counts apart (`beyond_user_api`).
USER_API = frozenset({
    "con", "name", "close", "data", "exec_sql", "extension_loaded",
    "Concept", "Property", "Relationship", "concepts", "concept_index", "constraints", "views",
    "select", "where", "define", "require", "requirements", "check_requirements", "rule_only_change",
})

# State that lives on the session now: no code outside `model/` touches it on the model.
MOVED_TO_SESSION = (
    # rules
    "datalog_dirty", "_datalog_data_dirty", "_evaluating_datalog", "_marking_rule_only",
    "_rule_inserts", "_rule_inserts_in_transaction", "_rules_standing", "_rules_mark_before_evaluation",
    "_rules_wait_for_evaluation",
    # views
    "enable_fivm_bridge", "_fivm_bridge_registered", "_fivm_bridge_refused", "_fivm_table_views",
    "_fivm_tables_in_step", "_fivm_weighted_bridge_meta", "_fivm_base_rule_reseed_meta",
    "_fivm_seeded_keys", "fivm_propagation_failures",
    # prescriptive
    "_prescriptive_var_seq", "_prescriptive_constraint_seq", "_unread_solutions", "_writing_solution",
    # requirements
    "_requirements", "_passed_check", "_bypass_requirements", "_requirement_watch",
    "_requirement_check_memos", "_requirement_counter", "_key_rows_seen", "_lost_primary_keys",
    "_write_watch", "_registered_keys_rested_on", "_primary_keys_unheld",
    # rules, further
    "_waiting_rule_texts", "auto_evaluate_rules", "rule_evaluation_on_error", "_deferring_evaluation",
    "_settling_to_report", "_settled_write_count", "_datalog_query_scope", "_datalog_evaluated_rules",
    "_datalog_registration_failures", "_datalog_refusals_logged", "_rule_input_tables", "_rule_text_schema",
    "_proc_singleton",
    # loading
    "_pending_edge_syncs", "_pending_bridge_writes", "_load_frame_views", "_load_owns_transaction",
    "_table_copies",
    # compiling, and the transaction marks of the rules
    "_cte_alias_registry", "_unique_counter", "_rule_written_bridges", "_bridge_has_key",
    "_primitive_bridge_names", "_ref_views", "_transaction_begun", "_rule_input_written_in_transaction",
    # schema
    "_schema_dirty", "_catalog_synced_epoch", "_fk_registration_failures", "_extra_catalog_rows",
    "_extra_catalog_syncs",
    # rules, the builders waiting for their body
    "_pending_rules",
    # compiling, further
    "_plan_cache", "_traversal_var_gen", "use_cpp_compiler", "ref_counter",
    # database
    "_vesk_database_key", "_own_database_writes",
    # the check's and the rules' methods, asked through `requirements.checker` and `rules.hooks`
    "_check_after_read", "_report_unseen_writes", "_nothing_to_check", "_begin_folded_check",
    "_check_requirements_for", "_finish_folded_check", "_carry_check_across_write",
    "_rules_may_read", "_rules_still_stand", "_carry_rules_across_write",
    # schema, further
    "_pending_catalog_batch",
    # rules, the rules themselves and their settling (through `rules.hooks`)
    "datalog_rules", "flush_and_evaluate",
    # the concept registry, read through the public `concept_index`
    "_concepts",
    # the declarations' registries and the engine's load, public names of the model kept on the
    # session (`schema.views`, `schema.constraints`, `requirements.registered`,
    # `database.extension_loaded`)
    "views", "constraints", "requirements", "extension_loaded",
)

# The model's user API that library code called, handed down instead: the query layer's
# `where_query` / `select_query` (below it, `dsl.query_start`), the rules' `define`, the
# requirement check's `require` and `check_all` (`requirements.checker`), the rules'
# `rule_only_change` (`session.rules`), the query layer's `data`, the statement pipeline's `exec_sql`.
HANDED_DOWN = ("select", "where", "define", "require", "rule_only_change", "data", "exec_sql")


def test_the_uses_are_read_across_the_package():
    uses = model_attributes.uses()
    # The scanner finds the uses left (fewer as state moves to the session: the connection and
    # the concept registry, once read at some 300 sites, are read through it now), in several layers.
    assert len(uses) > 25
    assert {model_attributes.top_package(use.module) for use in uses} >= {"query", "reasoners", "sql"}


_SCANNED = """
def f(model, q, self, m):
    model.read
    model.set = 1
    del q.model.deleted
    getattr(model, "got")
    setattr(self._model, "put", 1)
    hasattr(model, "asked")
    model.__dict__.get("dict_read")
    model.__dict__["dict_set"] = 1
    model.__dict__.pop("dict_popped")
    model.__dict__
    m.group
    other.model_like
"""


def test_the_scanner_recognises_each_form_of_use():
    found = {(use.name, use.sets) for use in model_attributes._uses_in("x", ast.parse(_SCANNED))}
    assert found == {("read", False), ("set", True), ("deleted", True), ("got", False), ("put", True),
                     ("asked", False), ("dict_read", False), ("dict_set", True), ("dict_popped", True)}


def _figures():
    names = {use.name for use in model_attributes.uses()}
    return {**model_attributes.figures(), "beyond_user_api": len(names - USER_API)}


@pytest.mark.parametrize("figure", sorted(CEILINGS))
def test_model_attributes_touched_outside_model_do_not_grow(figure):
    assert _figures()[figure] <= CEILINGS[figure]


@pytest.mark.parametrize("names", [MOVED_TO_SESSION, HANDED_DOWN], ids=["moved to the session", "handed down"])
def test_the_moved_names_are_no_longer_touched_outside_model(names):
    touched = {use.name: use for use in model_attributes.uses() if use.name in names}
    assert touched == {}


# Public names the layers reach through the session (`session_of(model).database.con`,
# `session_of(model).schema.concepts`, `session_of(model).requirements.checker.check_all`): only the
# session's own adapter for a stand-in with no session reads them off the object.
THROUGH_THE_SESSION = {"con": "morvik_duckdb.sql.model_session", "concept_index": "morvik_duckdb.sql.model_session",
                       "check_requirements": "morvik_duckdb.sql.model_session"}


@pytest.mark.parametrize("name", sorted(THROUGH_THE_SESSION))
def test_public_names_handed_down_are_read_off_the_model_only_by_the_stand_in_adapter(name):
    readers = {use.module for use in model_attributes.uses() if use.name == name}
    assert readers <= {THROUGH_THE_SESSION[name]}


@pytest.mark.parametrize("concern", [field.name for field in dataclasses.fields(ModelSession)])
def test_each_field_of_a_concern_is_described(concern):
    state = next(field for field in dataclasses.fields(ModelSession) if field.name == concern).default_factory
    undescribed = [field.name.lstrip("_") for field in dataclasses.fields(state)
                   if "`" + field.name.lstrip("_") + "`" not in (state.__doc__ or "")]
    assert undescribed == []

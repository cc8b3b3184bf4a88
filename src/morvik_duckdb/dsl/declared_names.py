"""Checks on the names a declaration gives, made before anything is built.

Names travel further than the Python objects: a concept's name and a member's
role are written into readings as placeholders, and the names of a table
mapping are joined into the texts that register the model with the engine.
A name that one of those texts cannot carry would leave a member, a column or
a relationship silently missing, so it is refused where it is declared.
"""

import re
from ..sql.refusals import ArgumentTypeError, DeclarationError

# The placeholder grammar of readings: "{Concept|Primitive:<name>[:<role>]}".
_PLACEHOLDER_RE = re.compile(r"\{(Concept|Primitive):([a-zA-Z0-9_.,()]+)(?::([a-zA-Z0-9_]+))?\}")
# What a reading's placeholder can carry for a concept name or a role; the
# placeholder grammar also admits ".", "," and parentheses in a type name
# ("Number.size(10,2)"), which no concept needs.
_NAME_RE = re.compile(r"[A-Za-z0-9_]+")
# Anything written like a placeholder: the kind word, a colon, up to the brace.
_PLACEHOLDER_LIKE_RE = re.compile(r"\{(?:Concept|Primitive):[^{}]*\}")
# A brace pair that is no placeholder at all: what an f-string leaves behind when its f is missing.
_BRACED_RE = re.compile(r"\{[^{}]*\}")

# Characters the engine reads as separators in each name of a mapping text
# (FK:<col>, JT:<table>:<src>:<tgt>[!<idx>,...][#<value>][@<flags>]); NUL is
# refused everywhere.
_MAPPING_SEPARATORS = {
    "table_name": ":!#@",
    "source_key": ":!#@",
    "target_key": ":!#@",
    "index_keys": ":!#@,",
    "column_name": "!#@",
}


def _suggestion(name):
    return re.sub(r"[^A-Za-z0-9_]+", "_", name).strip("_") or "X"


def check_concept_name(name):
    """Refuse a concept name that readings cannot write as {Concept:<name>}."""
    if is_reading_name(name):
        return
    if not isinstance(name, str):
        raise ArgumentTypeError("Concept name must be a string, got " + type(name).__name__ + ": " + repr(name))
    raise DeclarationError(
        "Concept name " + repr(name) + " cannot be used: readings name a concept as {Concept:<name>}, "
        "which takes only ASCII letters, digits and underscores, so no member could be declared on "
        "it. Use a name such as " + repr(_suggestion(name)) + "; table_name=... keeps a table named "
        "otherwise."
    )


def is_reading_name(name):
    """Whether `name` can stand in a reading as a concept name or a role."""
    return isinstance(name, str) and _NAME_RE.fullmatch(name) is not None


def check_identity_field_names(concept_name, identify_by):
    """Refuse identity fields that the key list registered with the engine cannot carry.

    The key columns are registered as one comma-separated text, so a ',' would
    split a field in two; NUL cannot stand in that text at all.
    """
    for field in identify_by or {}:
        if not isinstance(field, str) or ("," not in field and "\0" not in field):
            continue
        raise DeclarationError(
            "Concept " + repr(concept_name) + " has the identity field " + repr(field) + ", which "
            "cannot be used: the key columns are registered with the engine as one comma-separated "
            "list, so an identity field may contain neither ',' nor NUL."
        )


def check_reading(fstring, kind):
    """Refuse a reading with text written like a placeholder that the grammar does not read.

    Such text is taken as plain words, so the member would come out under a
    made-up name, without its concept, role or column.
    """
    if not isinstance(fstring, str):
        return
    for match in _BRACED_RE.finditer(fstring):
        if _PLACEHOLDER_LIKE_RE.fullmatch(match.group(0)):
            continue
        raise DeclarationError(
            "Model." + kind + "(" + repr(fstring) + "): " + repr(match.group(0)) + " is no placeholder, "
            "so it would declare nothing -- the text reads like an f-string written without its f "
            "prefix. Write " + kind + "(f" + repr(fstring) + ") so each concept and type writes its "
            "{Concept:...} or {Primitive:...} placeholder."
        )
    for match in _PLACEHOLDER_LIKE_RE.finditer(fstring):
        if _PLACEHOLDER_RE.fullmatch(match.group(0)):
            continue
        raise DeclarationError(
            kind + " reading " + repr(fstring) + " holds " + repr(match.group(0)) + ", which is not "
            "read as a placeholder: it must be {Concept:<name>} or {Primitive:<type>}, optionally "
            "followed by ':<role>', where a name or role takes only ASCII letters, digits and "
            "underscores (and one role at most). Rename the concept or the role."
        )


def check_inverse_name(kind, inverse):
    """Refuse an `inverse` that is not the opposite member's name.

    The logical optimizer matches `inverse` against other members' names as
    text; a member object there would be compared with an expression-building
    `==` and fail every query that walks both members.
    """
    if inverse is None or isinstance(inverse, str):
        return
    name = inverse.__dict__.get("name") if hasattr(inverse, "__dict__") else None
    shown = repr(str(name)) if isinstance(name, str) and name else "'<member name>'"
    raise ArgumentTypeError(
        kind + "(inverse=...) takes the name of the opposite member as a string, got "
        + type(inverse).__name__ + ": write inverse=" + shown + "."
    )


def check_mapping_names(mapping):
    """Refuse a ForeignKey or JoinTable whose names the engine's mapping text would split."""
    fields = mapping.__dict__
    for field, separators in _MAPPING_SEPARATORS.items():
        value = fields.get(field)
        for name in value if isinstance(value, (list, tuple)) else [value]:
            check_mapping_name(type(mapping).__name__ + " " + field, name, separators)


def check_mapping_name(label, name, separators=_MAPPING_SEPARATORS["column_name"]):
    """Refuse one name of a mapping text that holds NUL or one of `separators`."""
    if not isinstance(name, str):
        return
    bad = [c for c in "\0" + separators if c in name]
    if not bad:
        return
    shown = "NUL" if bad[0] == "\0" else repr(bad[0])
    raise DeclarationError(
        label + " " + repr(name) + " contains " + shown + ", which the engine's registration of "
        "the mapping reads as a separator, so the member would be left unregistered. This name "
        "may not contain NUL or any of " + " ".join(repr(c) for c in separators) + "."
    )

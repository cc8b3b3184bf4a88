"""Pattern nodes, their builders and operators, and the regex text and specs the engine reads."""

import pytest

from morvik_duckdb import rpq


def test_worked_example_text_specs_and_display(people):
    model, person, follows, works = people
    pattern = rpq.seq(
        rpq.plus(follows), rpq.alt(works, rpq.label(follows, "knows")), rpq.repeat(follows, 2, 4), rpq.opt(works)
    )
    assert pattern.to_regex_string() == (
        "((`follows`)+) . ((`works`)|(`knows`)) . ((`follows`){2,4}) . ((`works`)?)"
    )
    assert pattern.collect_relationship_specs() == [
        ("follows", "Person", "follows"), ("works", "Person", "works"), ("knows", "Person", "follows"),
    ]
    assert repr(pattern) == (
        "rpq.seq(rpq.repeat(rpq.label('follows'), 1, None), rpq.alt(rpq.label('works'), rpq.label('knows')), "
        "rpq.repeat(rpq.label('follows'), 2, 4), rpq.repeat(rpq.label('works'), 0, 1))"
    )
    first, second = pattern.collect_relationship_specs(), pattern.collect_relationship_specs()
    assert first == second and first is not second


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda f, w: rpq.label(f), "`follows`"),
        (lambda f, w: rpq.seq(f), "(`follows`)"),
        (lambda f, w: rpq.seq(), ""),
        (lambda f, w: rpq.alt(), ""),
        (lambda f, w: f >> w >> f, "(`follows`) . (`works`) . (`follows`)"),
        (lambda f, w: rpq.alt(rpq.alt(f, w), f), "(`follows`)|(`works`)|(`follows`)"),
        (lambda f, w: (f >> w) | f, "((`follows`) . (`works`))|(`follows`)"),
        (lambda f, w: rpq.star(rpq.plus(f)), "((`follows`)+)*"),
        (lambda f, w: rpq.repeat(f, 0, 1), "(`follows`)?"),
        (lambda f, w: rpq.repeat(f, 0), "(`follows`)*"),
        (lambda f, w: rpq.repeat(f, 1), "(`follows`)+"),
        (lambda f, w: rpq.repeat(f, 2), "(`follows`){2,}"),
        (lambda f, w: rpq.repeat(f, 2, 5), "(`follows`){2,5}"),
        (lambda f, w: rpq.repeat(f, 1, 1), "(`follows`){1,1}"),
        (lambda f, w: rpq.repeat(f, 0, 0), "(`follows`){0,0}"),
        (lambda f, w: rpq.label(f, "a b.c"), "`a b.c`"),
    ],
)
def test_regex_text(people, build, text):
    model, person, follows, works = people
    assert build(follows, works).to_regex_string() == text


def test_sequences_and_alternations_are_flat_and_keep_their_children(people):
    model, person, follows, works = people
    a, b, c = rpq.label(follows), rpq.label(works), rpq.star(follows)
    assert rpq.seq(rpq.seq(a, b), c).patterns == [a, b, c]
    assert all(x is y for x, y in zip(rpq.seq(rpq.seq(a, b), c).patterns, [a, b, c]))
    assert isinstance(rpq.alt(a, rpq.seq(b, c)).patterns[1], rpq.Seq)
    one = rpq.seq(a)
    assert one is not a and one.patterns == [a]


def test_property_references_and_labels(people):
    model, person, follows, works = people
    chain = person.follows >> person.works
    assert [p.label for p in chain.patterns] == ["follows", "works"]
    assert chain.patterns[0].relationship is not follows and chain.patterns[0]._rel_obj is follows
    assert rpq.label(follows, "").label == ""
    assert rpq.label(follows, 7).label == 7


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda m, p, f, w: rpq.label(f) >> 5, TypeError, "Cannot use int as an RPQ pattern operand"),
        (lambda m, p, f, w: rpq.label(f) | "x", TypeError, "Cannot use str as an RPQ pattern operand"),
        (lambda m, p, f, w: rpq.label(f) >> p.age, TypeError, "Cannot use PropertyReference"),
        (lambda m, p, f, w: rpq.seq(f, 3), TypeError, "Cannot use int"),
        (lambda m, p, f, w: rpq.label(f, "a`b"), ValueError, "cannot contain a backtick"),
        (lambda m, p, f, w: rpq.repeat(f, -1), ValueError, "min_hops must not be negative"),
        (lambda m, p, f, w: rpq.repeat(f, 1, -2), ValueError, "max_hops must not be negative"),
        (lambda m, p, f, w: rpq.repeat(f, 5, 2), ValueError, "min_hops 5 is greater than max_hops 2"),
        (lambda m, p, f, w: rpq.repeat(f, 1.5), TypeError, "must be an integer"),
        (lambda m, p, f, w: f.repeat(3, 1), ValueError, "min_hops 3 is greater than max_hops 1"),
        (lambda m, p, f, w: p.follows.repeat(-1, 2), ValueError, "must not be negative"),
        (lambda m, p, f, w: f.repeat(0), ValueError, "exactly 0 hops"),
        # a relationship's name as text names no relationship: refused at the call, naming the fix
        (lambda m, p, f, w: rpq.label("follows"), TypeError,
         r"^rpq\.label\('follows'\): .*not its name as text -- write e\.g\. rpq\.label\(Person\.knows\)"),
        (lambda m, p, f, w: rpq.star(rpq.label("na", "x")), TypeError, r"rpq\.label\(Person\.knows, 'x'\)"),
        (lambda m, p, f, w: rpq.label(7), TypeError, r"^rpq\.label\(7\): .*not a value of type int"),
    ],
)
def test_bad_operands_and_bounds_are_refused(people, build, error, message):
    model, person, follows, works = people
    with pytest.raises(error, match=message):
        build(model, person, follows, works)


def test_specs_are_distinct_triples_in_first_occurrence_order(people):
    model, person, follows, works = people
    twice = rpq.seq(follows, rpq.star(follows), rpq.label(follows, "k"), works)
    assert twice.collect_relationship_specs() == [
        ("follows", "Person", "follows"), ("k", "Person", "follows"),
        ("works", "Person", "works"),
    ]

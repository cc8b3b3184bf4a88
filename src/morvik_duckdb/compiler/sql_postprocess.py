"""Text rewrites applied to the SQL the engine compiles, before it is cached.

The steps search words, count parentheses and cut and join text; they do not
parse SQL. So that a value the user wrote can never reshape the statement,
every step works on a masked copy of the text in which each string literal,
and each quoted identifier that is not a plain word or that spells a keyword
the steps look for, is replaced by an inert token; the tokens are put back
afterwards. A parameter placeholder is recognised only as a whole string
literal, never inside another literal.
"""

import re

__all__ = [
    "split_top_level_commas",
    "fix_where_having",
    "rewrite_not_exists",
    "rewrite_anti_semijoin_exists",
    "postprocess_sql",
]

# A token of either kind. Outside tokens the masked text holds no quote
# character, so every match is a token the mask made.
_TOKEN_RE = re.compile("'\x01(\\d+)\x01'|\"\x02(\\d+)\x02\"")
_PARAM_LITERAL_RE = re.compile(r"__VESK_PARAM_(\w+)__\Z")
_PLAIN_WORD_RE = re.compile(r"\w+\Z")
# Words the rewrites search for; an identifier spelling one is masked.
_KEYWORDS = frozenset(
    "ALL AND AS BY EXISTS FROM GROUP HAVING JOIN LIMIT NOT ORDER QUALIFY SELECT UNION WHERE WITH".split()
)
_ANTI_MARKER = "NOT(EXISTS (SELECT 1 FROM"
_AGG_FUNCS = ("COUNT(", "SUM(", "AVG(", "MIN(", "MAX(", "ANY_VALUE(", "ALL_DIFFERENT(")
_UNION_ALL_RE = re.compile(r"\bUNION\s+ALL\b", re.IGNORECASE)


# ---------------------------------------------------------------------------
# Masking of literals and quoted identifiers


def _scan_quoted(sql, i, quote):
    """End index (exclusive) of the quoted token starting at `i`."""
    n = len(sql)
    j = i + 1
    while j < n:
        if sql[j] == quote:
            if j + 1 < n and sql[j + 1] == quote:
                j += 2
                continue
            return j + 1
        j += 1
    return n


def _mask(sql):
    """(masked text, literals, identifiers): tokens stand for the originals."""
    literals = []
    idents = []
    out = []
    i = 0
    n = len(sql)
    while i < n:
        ch = sql[i]
        if ch == "'":
            end = _scan_quoted(sql, i, "'")
            literals.append(sql[i:end])
            out.append("'\x01" + str(len(literals) - 1) + "\x01'")
            i = end
        elif ch == '"':
            end = _scan_quoted(sql, i, '"')
            text = sql[i:end]
            inner = text[1:-1] if len(text) >= 2 and text.endswith('"') else None
            if inner is not None and _PLAIN_WORD_RE.match(inner) and inner.upper() not in _KEYWORDS:
                out.append(text)
            else:
                idents.append(text)
                out.append('"\x02' + str(len(idents) - 1) + '\x02"')
            i = end
        else:
            out.append(ch)
            i += 1
    return "".join(out), literals, idents


def _unmask(text, literals, idents, bind_parameters=False):
    """Put the originals back, in one pass over the tokens of the masked text.

    Restored text is never searched again: a quoted name may spell a token
    itself, and a literal may hold anything.
    """

    def restore(match):
        if match.group(2) is not None:
            return idents[int(match.group(2))]
        original = literals[int(match.group(1))]
        if bind_parameters and len(original) >= 2 and original.endswith("'"):
            marker = _PARAM_LITERAL_RE.match(original[1:-1])
            if marker is not None:
                return "$" + marker.group(1)
        return original

    return _TOKEN_RE.sub(restore, text)


def _masked(core):
    def run(sql):
        masked, literals, idents = _mask(sql)
        result = core(masked)
        if result == masked:
            return sql
        return _unmask(result, literals, idents)

    run.__name__ = core.__name__.lstrip("_")
    run.__doc__ = core.__doc__
    return run


def _depth_never_negative(text):
    depth = 0
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth < 0:
                return False
    return True


def _balanced(text):
    return _depth_never_negative(text) and text.count("(") == text.count(")")


def _split_conjuncts(text):
    conjuncts = []
    current = []
    depth = 0
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if depth == 0 and text[i:i + 5].upper() == " AND ":
            conjuncts.append("".join(current).strip())
            current = []
            i += 5
            continue
        current.append(ch)
        i += 1
    if current:
        conjuncts.append("".join(current).strip())
    return conjuncts


# ---------------------------------------------------------------------------
# Comma splitting


def split_top_level_commas(s):
    """Pieces of `s` split at commas of parenthesis depth 0, untrimmed."""
    parts = []
    depth = 0
    current = []
    for ch in s:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if depth == 0 and ch == ",":
            parts.append("".join(current))
            current = []
        else:
            current.append(ch)
    parts.append("".join(current))
    return parts


# ---------------------------------------------------------------------------
# WHERE/HAVING repair


def _fix_where_having(res_sql):
    """Move aggregate WHERE conjuncts into a HAVING behind the block's GROUP BY."""
    where_matches = list(re.finditer(r"\bWHERE\b", res_sql, re.IGNORECASE))
    if not where_matches:
        return res_sql
    text = res_sql
    for match in reversed(where_matches):
        w_idx = match.start()
        # The condition of an aggregate's FILTER clause belongs to that aggregate.
        if re.search(r"\bFILTER\s*\(\s*\Z", text[:w_idx], re.IGNORECASE):
            continue
        gb = re.compile(r"\bGROUP\s+BY\b", re.IGNORECASE).search(text, w_idx)
        if gb is None:
            continue
        gb_idx = gb.start()
        where_content = text[w_idx + 5:gb_idx]
        upper = where_content.upper()
        if "SELECT" in upper or "UNION" in upper or "WITH" in upper:
            continue
        # A ")" that closes more than the WHERE opened: the GROUP BY is another block's.
        if not _depth_never_negative(where_content):
            continue
        groupby_rest = text[gb.end():]
        depth = 0
        end_groupby_idx = len(groupby_rest)
        for k, ch in enumerate(groupby_rest):
            if ch == "(":
                depth += 1
            elif ch == ")":
                if depth == 0:
                    end_groupby_idx = k
                    break
                depth -= 1
            elif depth == 0 and groupby_rest[k:k + 5].upper() == "UNION":
                end_groupby_idx = k
                break
        groupby_content_full = groupby_rest[:end_groupby_idx]
        rest = groupby_rest[end_groupby_idx:]
        groupby_cols = groupby_content_full
        trailing_rest = ""
        for pattern in (r"\bQUALIFY\b", r"\bORDER\s+BY\b", r"\bLIMIT\b"):
            tail = re.search(pattern, groupby_content_full, re.IGNORECASE)
            if tail is not None:
                groupby_cols = groupby_content_full[:tail.start()]
                trailing_rest = groupby_content_full[tail.start():]
                break
        conjuncts = _split_conjuncts(where_content)
        where_conjuncts = []
        having_conjuncts = []
        for conjunct in conjuncts:
            up = conjunct.upper()
            if any(f in up for f in _AGG_FUNCS):
                having_conjuncts.append(conjunct)
            else:
                where_conjuncts.append(conjunct)
        if not having_conjuncts:
            continue
        new_where = (" WHERE " + " AND ".join(where_conjuncts)) if where_conjuncts else ""
        stripped = groupby_cols.strip()
        trailing_ws = groupby_cols[len(groupby_cols.rstrip()):]
        new_segment = (
            new_where
            + " GROUP BY " + stripped
            + " HAVING " + " AND ".join(having_conjuncts)
            + trailing_ws + trailing_rest + rest
        )
        text = text[:w_idx] + new_segment
    return text


# ---------------------------------------------------------------------------
# NOT EXISTS rewrite

_AGG_DIGIT_RE = re.compile(
    r"\b(?:count|sum|min|max|avg|product|stddev_samp|stddev_pop|var_pop|var_samp|median|mode"
    r"|entropy|approx_count_distinct|string_agg)\s*\(\s*[0-9]",
    re.IGNORECASE,
)
_QUOTED_NAME_RE = re.compile(r'"(\w+)"')
_FROM_ENTRY_RE = re.compile(r'"(\w+)"\s+AS\s+"(\w+)"', re.IGNORECASE)


def _negation_body(conjunct):
    """The body of a conjunct written NOT( ... ) whose parenthesis closes at its end."""
    if not conjunct.upper().startswith("NOT("):
        return None
    depth = 0
    for k in range(3, len(conjunct)):
        ch = conjunct[k]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                return conjunct[4:k] if k == len(conjunct) - 1 else None
    return None


def _rewrite_not_exists(sql_str):
    """Move a negation-only FROM alias into a NOT EXISTS subquery (comma FROM lists only)."""
    m = re.search(r"\bFROM\s+(.*?)\s+WHERE\b", sql_str, re.IGNORECASE | re.DOTALL)
    if m is None:
        return sql_str
    from_clause = m.group(1)
    if "JOIN" in from_clause.upper():
        return sql_str
    select_part = sql_str[:m.start()]
    if "*" in select_part or _AGG_DIGIT_RE.search(select_part):
        return sql_str
    # The first FROM must belong to the outermost block, not to a leading CTE.
    if not _balanced(select_part) or not _balanced(from_clause):
        return sql_str
    where_start = m.end() - 5
    alias_map = {}
    alias_order = []
    for piece in split_top_level_commas(from_clause):
        piece = piece.strip()
        entry = _FROM_ENTRY_RE.search(piece)
        if entry is not None:
            if entry.group(2) not in alias_map:
                alias_order.append(entry.group(2))
            alias_map[entry.group(2)] = (entry.group(1), piece)
    where_rest = sql_str[where_start:]
    wm = re.match(
        r"WHERE\s+(.*?)(?:\s+GROUP\s+BY\b|\s+ORDER\s+BY\b|\s*$)", where_rest, re.IGNORECASE | re.DOTALL
    )
    if wm is None:
        return sql_str
    where_content = wm.group(1)
    conjuncts = _split_conjuncts(where_content)
    non_not = set()
    for conjunct in conjuncts:
        if not conjunct.upper().startswith("NOT("):
            non_not.update(_QUOTED_NAME_RE.findall(conjunct))
    non_not.update(_QUOTED_NAME_RE.findall(select_part))
    gm = re.search(
        r"\bGROUP\s+BY\s+(.*?)(?:\s+ORDER\s+BY\b|\s+HAVING\b|\s*$)", where_rest, re.IGNORECASE | re.DOTALL
    )
    if gm is not None:
        non_not.update(_QUOTED_NAME_RE.findall(gm.group(1)))
    new_conjuncts = []
    to_remove = set()
    for conjunct in conjuncts:
        body = _negation_body(conjunct)
        if body is None:
            new_conjuncts.append(conjunct)
            continue
        names = _QUOTED_NAME_RE.findall(conjunct)
        inner = set(names)
        chosen = None
        for candidate in dict.fromkeys(names):  # first in order of appearance
            if candidate in non_not or candidate not in alias_map:
                continue
            if (inner - {candidate}) & set(alias_map):
                chosen = candidate
                break
        if chosen is None:
            new_conjuncts.append(conjunct)
            continue
        new_conjuncts.append(
            "NOT EXISTS (SELECT 1 FROM " + alias_map[chosen][1] + " WHERE " + body + ")"
        )
        to_remove.add(chosen)
    if not to_remove:
        return sql_str
    kept = []
    for piece in split_top_level_commas(from_clause):
        piece = piece.strip()
        entry = _FROM_ENTRY_RE.search(piece)
        if entry is not None and entry.group(2) in to_remove:
            continue
        kept.append(piece)
    remaining = where_rest[wm.end(1):]
    return select_part + "FROM " + ", ".join(kept) + " WHERE " + " AND ".join(new_conjuncts) + remaining


# ---------------------------------------------------------------------------
# Anti-join rewrite


def _rewrite_anti_semijoin_exists(sql_str):
    """Turn the first correlated NOT(EXISTS (SELECT 1 FROM "T" WHERE c)) into an ANTI JOIN."""
    idx = sql_str.find(_ANTI_MARKER + ' "')
    if idx < 0:
        return sql_str
    open_idx = idx + 3
    depth = 0
    close_idx = None
    for k in range(open_idx, len(sql_str)):
        ch = sql_str[k]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                close_idx = k
                break
    if close_idx is None:
        return sql_str
    inner = sql_str[open_idx + 1:close_idx]
    im = re.match(r'EXISTS \(SELECT 1 FROM "(\w+)" WHERE (.*)\)\Z', inner, re.DOTALL)
    if im is None:
        return sql_str
    table_name, cond = im.group(1), im.group(2)
    existing = set(re.findall(r'AS "(\w+)"', sql_str))
    number = 1
    alias = table_name + "_anti1"
    while alias in existing:
        number += 1
        alias = table_name + "_anti" + str(number)
    aliased_cond = re.sub('"' + re.escape(table_name) + r'"\.', '"' + alias + '".', cond)
    fm = re.search(r"\bFROM\s+(.*?)\s+WHERE\b", sql_str, re.IGNORECASE | re.DOTALL)
    if fm is None:
        return sql_str
    where_kw_start = fm.end() - 5
    if where_kw_start > idx:
        return sql_str
    # The join is placed after the first FROM list: it must be the list of the
    # block whose WHERE holds the marker, and a single item (a join after a
    # comma list binds to its last item only).
    from_list = fm.group(1)
    if not _balanced(sql_str[:fm.start()]) or not _balanced(from_list):
        return sql_str
    if len(split_top_level_commas(from_list)) > 1:
        return sql_str
    before = sql_str[where_kw_start + 5:idx]
    if not _balanced(before) or re.search(r"\b(?:WHERE|SELECT)\b", before, re.IGNORECASE):
        return sql_str
    tm = re.search(r"\b(GROUP BY|HAVING|QUALIFY|ORDER BY|LIMIT)\b", sql_str[close_idx + 1:], re.IGNORECASE)
    where_end = close_idx + 1 + tm.start() if tm is not None else len(sql_str)
    tail = sql_str[where_end:]
    after = sql_str[close_idx + 1:where_end]
    if not _balanced(after):
        return sql_str
    if before.rstrip().endswith("AND"):
        before = before.rstrip()[:-3]
    elif after.lstrip().startswith("AND"):
        after = after.lstrip()[3:]
    new_where_body = (before + after).strip()
    new_sql = (
        sql_str[:where_kw_start]
        + 'ANTI JOIN "' + table_name + '" AS "' + alias + '" ON (' + aliased_cond + ") "
    )
    if new_where_body:
        new_sql += "WHERE " + new_where_body
    if tail:
        new_sql += (" " if new_where_body else "") + tail
    return new_sql


fix_where_having = _masked(_fix_where_having)
rewrite_not_exists = _masked(_rewrite_not_exists)
rewrite_anti_semijoin_exists = _masked(_rewrite_anti_semijoin_exists)


# ---------------------------------------------------------------------------
# The pipeline


def _postprocess_masked(text):
    if "allowed_in" in text:
        text = text.replace('."allowed_in"', '."allowed_in" || \'\'')
    text = _fix_where_having(text)
    if "NOT(" in text:
        blocks = _UNION_ALL_RE.split(text)
        if len(blocks) > 1:
            text = " UNION ALL ".join(_rewrite_not_exists(b) for b in blocks)
        else:
            text = _rewrite_not_exists(text)
    if _ANTI_MARKER in text:
        new_blocks = []
        for block in _UNION_ALL_RE.split(text):
            while _ANTI_MARKER in block:
                rewritten = _rewrite_anti_semijoin_exists(block)
                if rewritten == block:
                    break
                block = rewritten
            new_blocks.append(block)
        text = " UNION ALL ".join(new_blocks)
    return text


def postprocess_sql(res_sql):
    """Run the text rewrites of the compile road, in order, on the engine's SQL.

    Order: allowed_in, WHERE/HAVING repair, NOT EXISTS, anti-join, parameters.
    A string literal whose whole value is a parameter placeholder becomes the
    named parameter `$name`; nothing inside any other literal is changed.
    """
    masked, literals, idents = _mask(res_sql)
    text = _postprocess_masked(masked)
    return _unmask(text, literals, idents, bind_parameters=True)

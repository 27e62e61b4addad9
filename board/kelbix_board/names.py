"""Players' names: what a person can read, and when two names are one.

A name is kept as typed (NFC). Two names are one when their case-folded
confusable skeletons (UTS #39, from the system's ICU data) are equal, so a
lookalike of a taken name, or the same name in other case, is taken too.
"""
import unicodedata

import icu

MAX = 16
MAX_MARKS = 2
PUNCTUATION = " -_."

_C = icu.UCharCategory
LETTERS = {_C.UPPERCASE_LETTER, _C.LOWERCASE_LETTER, _C.TITLECASE_LETTER, _C.MODIFIER_LETTER, _C.OTHER_LETTER}
MARKS = {_C.NON_SPACING_MARK, _C.COMBINING_SPACING_MARK}
# Kinds of character no name may hold, by the first one found.
FORBIDDEN = {
    _C.CONTROL_CHAR: "a control character",
    _C.FORMAT_CHAR: "an invisible formatting character (direction or zero-width)",
    _C.PRIVATE_USE_CHAR: "a private-use character",
    _C.SURROGATE: "a lone surrogate",
    _C.UNASSIGNED: "a character Unicode has not assigned",
}

_spoof = icu.SpoofChecker()


class BadName(ValueError):
    """The name is refused; str() is the reason."""


def _code(ch):
    return f"U+{ord(ch):04X}"


def clean(raw):
    """The name as stored (NFC), or BadName with the reason."""
    name = unicodedata.normalize("NFC", raw or "")
    if not name.strip():
        raise BadName(f"a name is needed (1 to {MAX} characters)")
    if len(name) > MAX:
        raise BadName(f"the name is too long ({len(name)} characters, at most {MAX})")
    if name != name.strip():
        raise BadName("the name may not begin or end with a space")
    letter_before = False
    for ch in name:
        kind = icu.Char.charType(ch)
        if kind in FORBIDDEN:
            raise BadName(f"the name holds {FORBIDDEN[kind]} ({_code(ch)})")
        # Hangul fillers and their kind: letters by category, drawn as nothing.
        if icu.Char.hasBinaryProperty(ch, icu.UProperty.DEFAULT_IGNORABLE_CODE_POINT):
            raise BadName(f"the name holds an invisible letter ({_code(ch)})")
        if kind in MARKS:
            if not letter_before:
                raise BadName("the name has a mark with no letter under it")
            continue
        letter_before = kind in LETTERS
        if not (letter_before or kind == _C.DECIMAL_DIGIT_NUMBER or ch in PUNCTUATION):
            raise BadName("the name may hold only letters, digits, spaces and - _ .")
        # Mathematical, full-width and other styled forms of plain letters.
        if unicodedata.normalize("NFKC", ch) != ch:
            raise BadName(f"the name holds a styled letter ({_code(ch)}); type the plain one")
    # Counted decomposed: a composed letter carries its marks inside it.
    marks = 0
    for ch in unicodedata.normalize("NFD", name):
        marks = marks + 1 if icu.Char.charType(ch) in MARKS else 0
        if marks > MAX_MARKS:
            raise BadName(f"the name stacks more than {MAX_MARKS} marks on one letter")
    if "  " in name:
        raise BadName("the name may not hold two spaces in a row")
    if all(ch in PUNCTUATION for ch in name):
        raise BadName("the name needs a visible letter or digit")
    return name


def skeleton(name):
    """The form two names share when they differ only in case, look alike, or
    differ only in spaces and - _ . (so "Ana." is "Ana")."""
    folded = _spoof.getSkeleton(0, name.casefold()).casefold()
    return "".join(ch for ch in folded if ch not in PUNCTUATION) or folded

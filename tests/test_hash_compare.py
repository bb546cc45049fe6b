"""Reading hash texts, bit distances and the similarity label."""
import pytest

import vantor.duplicates as dup

ZERO = "0" * 16
ONES = "f" * 16


@pytest.mark.parametrize(
    "a,b,distance",
    [(ZERO, ZERO, 0), (ZERO, ONES, 64), (ONES, ONES.upper(), 0), ("8000000000000000", ZERO, 1),
     ("0123456789abcdef", "0123456789ABCDEF", 0)],
)
def test_hamming_distance(a, b, distance):
    assert dup.hamming_distance(a, b) == distance


@pytest.mark.parametrize(
    "value,number", [(ZERO, 0), (ONES, 2**64 - 1), ("FFFFFFFFFFFFFFFF", 2**64 - 1), ("00000000000000a0", 160)]
)
def test_hash_int_reads_sixteen_hex_digits(value, number):
    assert dup._hash_int(value) == number


@pytest.mark.parametrize(
    "value,message",
    [("", "Not a 16-char pHash: ''"), (None, "Not a 16-char pHash: None"),
     ("abc" * 5, "Not a 16-char pHash: 'abcabcabcabcabc'"), (12345, "Not a 16-char pHash: 12345"),
     (b"0" * 16, "Not a 16-char pHash: b'0000000000000000'")],
)
def test_hash_int_refuses_other_lengths_and_types(value, message):
    with pytest.raises(ValueError) as caught:
        dup._hash_int(value)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "value",
    ["zzzzzzzzzzzzzzzz", "-000000000000001", "+000000000000001", " 00000000000000f", "0x0000000000000f",
     "0000_00000000000", "١٢٣٤٥٦٧٨٩٠١٢٣٤٥٦"],
)
def test_hash_int_refuses_anything_but_plain_digits(value):
    # int(..., 16) would take signs, blanks, prefixes, underscores and other
    # scripts' digits; a negative "hash" would break grouping.
    with pytest.raises(ValueError, match="invalid literal for int"):
        dup._hash_int(value)


def test_hamming_distance_reports_the_first_bad_text():
    with pytest.raises(ValueError, match="'a'"):
        dup.hamming_distance("a", "b")


@pytest.mark.parametrize("value,hashed", [(None, False), ("", False), ("zz", True), (ZERO, True)])
def test_is_hashed(value, hashed):
    assert dup.is_hashed(value) is hashed


P1 = "0000000000000001"


@pytest.mark.parametrize(
    "primary_hash,primary_phash,member_hash,member_phash,label",
    [
        ("h", None, "h", None, "duplicate"),
        ("h", "abc", "h", "x", "duplicate"),  # equal file hashes decide before any parsing
        ("a", ZERO, "b", ZERO, "duplicate"),
        ("a", ZERO, "b", P1, "similar"),
        ("a", "", "b", ZERO, "similar"),
        ("a", ZERO, "b", None, "similar"),
        (None, None, None, None, "similar"),
        ("", ZERO, "", ZERO.upper(), "duplicate"),
    ],
)
def test_similarity_label(primary_hash, primary_phash, member_hash, member_phash, label):
    assert dup.similarity_label(primary_hash, primary_phash, member_hash, member_phash) == label


def test_similarity_label_passes_malformed_hash_errors_on(monkeypatch):
    with pytest.raises(ValueError, match="Not a 16-char pHash: 'abc'"):
        dup.similarity_label("a", ZERO, "b", "abc")
    monkeypatch.setattr(dup, "DUP_EXACT_HAMMING", 1)
    assert dup.similarity_label("a", ZERO, "b", P1) == "duplicate"


def test_hash_width_is_read_at_call_time(monkeypatch):
    # Longer texts are read in full, whatever their width, and no width
    # makes the empty text a number.
    monkeypatch.setattr(dup, "_PHASH_HEX_LEN", 20)
    assert dup._hash_int("f" * 20) == 2**80 - 1
    assert dup.hamming_distance("f" * 20, "0" * 20) == 80
    with pytest.raises(ValueError, match="Not a 20-char pHash"):
        dup.hamming_distance(ONES, ONES)
    monkeypatch.setattr(dup, "_PHASH_HEX_LEN", 0)
    with pytest.raises(ValueError, match=r"^invalid literal for int\(\) with base 16: ''$"):
        dup._hash_int("")

"""Trains the fixture tokenizers on corpus.txt and writes them as tokenizer.json files.

Run by make_fixtures with Debian's /usr/bin/python3 (python3-sentencepiece).
  unigram.json           SentencePiece unigram model, its precompiled charsmap, Metaspace
  unigram_bytes.json     SentencePiece unigram with byte fallback, NFKC/Prepend/Replace,
                         decoded by Replace/ByteFallback/Fuse/Strip
  bpe_bytelevel.json     byte-level BPE trained here, ByteLevel pre-tokenizer and decoder
  bpe_split.json         the same merges behind a Split regex pre-tokenizer
  unigram_first.json     the unigram model with the "first" Metaspace scheme, unsplit
  bpe_subword.json       character BPE with subword prefix, word suffix, byte fallback and
                         fused unknowns
  bytes_nfkc_lowercase.json  byte tokens of NFKC and lower-cased text
  start_*.json           tiny models behind normalizer chains, for the "first" Metaspace scheme
  wordlevel.json         WordLevel over the corpus words, Punctuation and Digits
  wordlevel_split.json   the same vocabulary behind Whitespace and Split behaviours
"""
import base64
import collections
import json
import os
import re
import struct
import sys
import tempfile
import unicodedata

import sentencepiece as spm

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus.txt")

# Normalisation rules compiled by SentencePiece into the charsmap (source code points, target
# code points): full-width forms, ligatures, spaces, quotes, and two composed accents.
def rules():
    out = []
    for base, first, count in ((0x41, 0xFF21, 26), (0x61, 0xFF41, 26), (0x30, 0xFF10, 10)):
        for k in range(count):
            out.append(([first + k], [base + k]))
    out += [([0xFB01], [0x66, 0x69]), ([0xFB02], [0x66, 0x6C]), ([0x00A0], [0x20]),
            ([0x202F], [0x20]), ([0x3000], [0x20]), ([0x09], [0x20]), ([0x2019], [0x27]),
            ([0x201C], [0x22]), ([0x201D], [0x22]), ([0x65, 0x301], [0xE9]),
            ([0x61, 0x300], [0xE0]), ([0x45, 0x301], [0xC9])]
    return out


def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def read_fields(data):
    """Yields (field number, wire type, value) of one protobuf message."""
    pos = 0
    while pos < len(data):
        key, pos = read_varint(data, pos)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = read_varint(data, pos)
        elif wire == 1:
            value, pos = data[pos:pos + 8], pos + 8
        elif wire == 2:
            length, pos = read_varint(data, pos)
            value, pos = data[pos:pos + length], pos + length
        elif wire == 5:
            value, pos = data[pos:pos + 4], pos + 4
        else:
            raise ValueError("unsupported wire type %d" % wire)
        yield field, wire, value


def read_model(path):
    """The pieces, trainer and normalizer settings of a SentencePiece ModelProto."""
    data = open(path, "rb").read()
    pieces, trainer, normalizer = [], {}, {}
    for field, _, value in read_fields(data):
        if field == 1:  # SentencePiece {piece=1, score=2, type=3}
            piece = {"score": 0.0, "type": 1}
            for f, _, v in read_fields(value):
                if f == 1:
                    piece["piece"] = v.decode("utf-8")
                elif f == 2:
                    piece["score"] = struct.unpack("<f", v)[0]
                elif f == 3:
                    piece["type"] = v
            pieces.append(piece)
        elif field == 2:  # TrainerSpec: unk_id=40, byte_fallback=35
            for f, _, v in read_fields(value):
                if f == 40:
                    trainer["unk_id"] = v
                elif f == 35:
                    trainer["byte_fallback"] = bool(v)
        elif field == 3:  # NormalizerSpec: precompiled_charsmap=2, add_dummy_prefix=3
            for f, _, v in read_fields(value):
                if f == 2:
                    normalizer["charsmap"] = bytes(v)
                elif f == 3:
                    normalizer["add_dummy_prefix"] = bool(v)
    return pieces, trainer, normalizer


def train_unigram(workdir, name, rules_extra=(), **extra):
    tsv = os.path.join(workdir, "rules.tsv")
    with open(tsv, "w") as f:
        for src, dst in rules() + list(rules_extra):
            f.write("%s\t%s\n" % (" ".join("%X" % c for c in src), " ".join("%X" % c for c in dst)))
    prefix = os.path.join(workdir, name)
    spm.SentencePieceTrainer.train(
        input=CORPUS, model_prefix=prefix, model_type="unigram", vocab_size=extra.pop("vocab_size"),
        character_coverage=1.0, normalization_rule_tsv=tsv, hard_vocab_limit=False,
        num_threads=1, seed_sentencepiece_size=100000, minloglevel=2, **extra)
    return read_model(prefix + ".model")


def added(content, special=True, normalized=None, **flags):
    token = {"content": content, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": (not special) if normalized is None else normalized, "special": special}
    token.update(flags)
    return token


def with_ids(tokens, vocab_index, first_new):
    """Gives each added token the id a reader assigns: the model's, else the next new one."""
    out, next_id = [], first_new
    for token in tokens:
        if token["content"] in vocab_index:
            token_id = vocab_index[token["content"]]
        else:
            token_id, next_id = next_id, next_id + 1
        out.append(dict(id=token_id, **token))
    return out


def write(name, document):
    with open(os.path.join(HERE, name), "w", encoding="utf-8") as f:
        json.dump(document, f, ensure_ascii=False, indent=1)
        f.write("\n")


def unigram_model(pieces, trainer):
    return {"type": "Unigram", "unk_id": trainer.get("unk_id", 0),
            "vocab": [[p["piece"], p["score"]] for p in pieces],
            "byte_fallback": trainer.get("byte_fallback", False)}


def make_unigram(workdir):
    pieces, trainer, normalizer = train_unigram(workdir, "unigram", vocab_size=400)
    index = {p["piece"]: i for i, p in enumerate(pieces)}
    tokens = [added("<unk>"), added("<s>"), added("</s>"), added("<|fr|>"), added("<|en|>"),
              added("naïve", special=False)]
    write("unigram.json", {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": with_ids(tokens, index, len(pieces)),
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled",
             "precompiled_charsmap": base64.b64encode(normalizer["charsmap"]).decode()},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581",
                          "prepend_scheme": "always", "split": True},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "</s>", "type_id": 0}}],
                           "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 1}}],
                           "special_tokens": {
                               "<s>": {"id": "<s>", "ids": [index["<s>"]], "tokens": ["<s>"]},
                               "</s>": {"id": "</s>", "ids": [index["</s>"]], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                    "split": True},
        "model": unigram_model(pieces, trainer)})

    first = json.load(open(os.path.join(HERE, "unigram.json"), encoding="utf-8"))
    first["normalizer"]["normalizers"].append({"type": "Strip", "strip_left": True,
                                               "strip_right": True})
    first["pre_tokenizer"] = {"type": "Metaspace", "replacement": "\u2581",
                              "prepend_scheme": "first", "split": False}
    first["decoder"] = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first",
                        "split": False}
    first["added_tokens"][3]["lstrip"] = True
    first["added_tokens"][4]["rstrip"] = True
    write("unigram_first.json", first)

    pieces, trainer, _ = train_unigram(workdir, "unigram_bytes", vocab_size=500, byte_fallback=True)
    index = {p["piece"]: i for i, p in enumerate(pieces)}
    tokens = [added("<unk>"), added("<s>"), added("</s>")]
    write("unigram_bytes.json", {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": with_ids(tokens, index, len(pieces)),
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFKC"}, {"type": "Prepend", "prepend": "\u2581"},
            {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},
        "pre_tokenizer": None,
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}}],
                           "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 1}}],
                           "special_tokens": {
                               "<s>": {"id": "<s>", "ids": [index["<s>"]], "tokens": ["<s>"]}}},
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"},
            {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
        "model": unigram_model(pieces, trainer)})


def byte_chars():
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


def learn_merges(words, num_merges, join):
    """Greedy pair merging over `words` (symbol tuple to count): the most frequent pair first,
    ties by the larger pair, until no pair occurs twice. Returns the merges and new symbols."""
    merges, symbols = [], []
    for _ in range(num_merges):
        pairs = collections.Counter()
        for word, count in words.items():
            for a, b in zip(word, word[1:]):
                pairs[(a, b)] += count
        if not pairs:
            break
        (a, b), count = max(pairs.items(), key=lambda kv: (kv[1], kv[0]))
        if count < 2:
            break
        joined = join(a, b)
        merges.append((a, b))
        symbols.append(joined)
        merged = {}
        for word, c in words.items():
            out, i = [], 0
            while i < len(word):
                if i + 1 < len(word) and word[i] == a and word[i + 1] == b:
                    out.append(joined)
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + c
        words = merged
    return merges, symbols


def train_bpe(num_merges):
    """Byte-pair training over byte-level words (a rough letters/digits/other split)."""
    table = byte_chars()
    text = open(CORPUS, encoding="utf-8").read()
    words = collections.Counter()
    for word in re.findall(r" ?[^\W\d_]+| ?\d+| ?[^\s\w]+|\s+", text):
        words[tuple(table[b] for b in word.encode("utf-8"))] += 1
    merges, symbols = learn_merges(dict(words), num_merges, lambda a, b: a + b)
    return [table[b] for b in range(256)] + symbols, merges


def make_bpe():
    vocab, merges = train_bpe(600)
    index = {token: i for i, token in enumerate(vocab)}
    tokens = [added("<|endoftext|>"), added("<|begin|>"),
              added("<|sep|>", lstrip=True, rstrip=True),
              added("New York", special=False, single_word=True)]
    model = {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
             "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
             "vocab": index, "merges": ["%s %s" % m for m in merges]}
    begin_id = len(vocab) + 1
    template = {"type": "TemplateProcessing",
                "single": [{"SpecialToken": {"id": "<|begin|>", "type_id": 0}},
                           {"Sequence": {"id": "A", "type_id": 0}}],
                "pair": [{"Sequence": {"id": "A", "type_id": 0}},
                         {"Sequence": {"id": "B", "type_id": 1}}],
                "special_tokens": {"<|begin|>": {"id": "<|begin|>", "ids": [begin_id],
                                                 "tokens": ["<|begin|>"]}}}
    write("bpe_bytelevel.json", {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": with_ids(tokens, index, len(vocab)),
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                          "use_regex": True},
        "post_processor": template,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                    "use_regex": True},
        "model": model})
    # The same merges behind the split pattern of newer byte-level models.
    pattern = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"
               r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
    model = dict(model, merges=[list(m) for m in merges], ignore_merges=True)
    write("bpe_split.json", {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": with_ids(tokens, index, len(vocab)),
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": pattern}, "behavior": "Isolated",
             "invert": False},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
             "use_regex": False}]},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": False,
                           "use_regex": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True,
                    "use_regex": True},
        "model": model})


def train_subword_bpe(num_merges, prefix="##", suffix="</w>"):
    """Character BPE whose inner symbols carry `prefix` and whose last symbol carries `suffix`."""
    text = unicodedata.normalize("NFD", open(CORPUS, encoding="utf-8").read()).lower()
    text = "".join(c for c in text if unicodedata.category(c) != "Mn")
    words = collections.Counter()
    for word in re.findall(r"[^\W\d_]+", text):
        symbols = [c if i == 0 else prefix + c for i, c in enumerate(word)]
        symbols[-1] += suffix
        words[tuple(symbols)] += 1
    vocab = sorted({s for word in words for s in word})
    merges, symbols = learn_merges(dict(words), num_merges, lambda a, b: a + b[len(prefix):])
    for symbol in symbols:
        if symbol not in vocab:
            vocab.append(symbol)
    return vocab, merges


def make_subword_bpe():
    vocab, merges = train_subword_bpe(400)
    tokens = ["[UNK]", "[PAD]"] + ["<0x%02X>" % b for b in range(0x30, 0x3A)] + vocab
    index = {token: i for i, token in enumerate(tokens)}
    write("bpe_subword.json", {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": with_ids([added("[UNK]"), added("[PAD]")], index, len(index)),
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFD"}, {"type": "StripAccents"}, {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Whitespace"}, {"type": "Digits", "individual_digits": False}]},
        "post_processor": None,
        "decoder": {"type": "Sequence", "decoders": [
            {"type": "ByteFallback"},
            {"type": "Replace", "pattern": {"String": "##"}, "content": ""},
            {"type": "Replace", "pattern": {"Regex": "</w>$"}, "content": " "},
            {"type": "Strip", "content": " ", "start": 0, "stop": 1}]},
        "model": {"type": "BPE", "dropout": None, "unk_token": "[UNK]",
                  "continuing_subword_prefix": "##", "end_of_word_suffix": "</w>",
                  "fuse_unk": True, "byte_fallback": True, "vocab": index,
                  "merges": ["%s %s" % m for m in merges]}})


def make_wordlevel():
    text = unicodedata.normalize("NFKC", open(CORPUS, encoding="utf-8").read()).lower()
    words = collections.Counter(re.findall(r"[^\W\d_]+|\d|[^\w\s]", text))
    vocab = {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2}
    for word, _ in sorted(words.items(), key=lambda kv: (-kv[1], kv[0])):
        vocab[word] = len(vocab)
    tokens = [added("[UNK]"), added("[CLS]"), added("[SEP]"),
              added("[MASK]", lstrip=True)]
    common = {"version": "1.0", "truncation": None, "padding": None,
              "added_tokens": with_ids(tokens, vocab, len(vocab)),
              "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]},
              "decoder": None,
              "model": {"type": "WordLevel", "vocab": vocab, "unk_token": "[UNK]"}}
    write("wordlevel.json", dict(common,
        normalizer={"type": "Sequence", "normalizers": [
            {"type": "NFKC"}, {"type": "Lowercase"},
            {"type": "Strip", "strip_left": True, "strip_right": True}]},
        pre_tokenizer={"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"}, {"type": "Punctuation", "behavior": "Isolated"},
            {"type": "Digits", "individual_digits": True}]}))
    write("wordlevel_split.json", dict(common,
        truncation={"direction": "Left", "max_length": 12, "strategy": "LongestFirst", "stride": 0},
        padding={"strategy": {"Fixed": 16}, "direction": "Right", "pad_to_multiple_of": None,
                 "pad_id": 0, "pad_type_id": 0, "pad_token": "[UNK]"},
        normalizer={"type": "Sequence", "normalizers": [
            {"type": "NFD"}, {"type": "Lowercase"}, {"type": "NFC"}]},
        pre_tokenizer={"type": "Sequence", "pretokenizers": [
            {"type": "Whitespace"},
            {"type": "Split", "pattern": {"String": "-"}, "behavior": "MergedWithNext",
             "invert": False},
            {"type": "Split", "pattern": {"Regex": "[.,]"}, "behavior": "MergedWithPrevious",
             "invert": False},
            {"type": "Split", "pattern": {"Regex": "[aeiouy]"}, "behavior": "Contiguous",
             "invert": True},
            {"type": "Punctuation", "behavior": "Contiguous"},
            {"type": "Digits", "individual_digits": False}]},
        decoder={"type": "Sequence", "decoders": [{"type": "Fuse"}]}))


def make_start_variants():
    """Tiny tokenizers for where the Metaspace "first" scheme sees the start of the text after
    normalizers that insert, remove and replace leading characters."""
    pieces = ["<unk>", "\u2581", "a", "b", "c", "e", "x", "y", "z", "\u0301", "\u0001"]
    vocab = [[p, 0.0 if i == 0 else -1.0 - i / 10] for i, p in enumerate(pieces)]
    strip = {"type": "Strip", "strip_left": True, "strip_right": True}
    variants = {
        "strip_prepend": [strip, {"type": "Prepend", "prepend": "x"}],
        "prepend_strip": [{"type": "Prepend", "prepend": "  "}, strip],
        "prepend_replace": [{"type": "Prepend", "prepend": "x"},
                            {"type": "Replace", "pattern": {"Regex": "xa"}, "content": "y"},
                            {"type": "Replace", "pattern": {"Regex": "yb"}, "content": "z"}],
        "replace_runs": [{"type": "Replace", "pattern": {"Regex": "a+"}, "content": "bc"}],
        "replace_grow_shrink": [{"type": "Replace", "pattern": {"String": "b"}, "content": "xyz"},
                                {"type": "Replace", "pattern": {"String": "x"}, "content": ""}],
        "accents": [{"type": "NFD"}, {"type": "StripAccents"}],
        "decomposed_replace": [{"type": "NFD"},
                               {"type": "Replace", "pattern": {"Regex": "e\u0301"}, "content": "z"}],
        "charsmap_removal": [{"type": "Precompiled", "precompiled_charsmap": None}],
    }
    with tempfile.TemporaryDirectory() as workdir:
        _, _, normalizer = train_unigram(workdir, "removal", vocab_size=400,
                                         rules_extra=[([0x01], [])])
    variants["charsmap_removal"][0]["precompiled_charsmap"] = base64.b64encode(
        normalizer["charsmap"]).decode()
    for name, normalizers in variants.items():
        write("start_%s.json" % name, {
            "version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
            "normalizer": {"type": "Sequence", "normalizers": normalizers},
            "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581",
                              "prepend_scheme": "first", "split": False},
            "post_processor": None, "decoder": None,
            "model": {"type": "Unigram", "unk_id": 0, "vocab": vocab, "byte_fallback": False}})


def make_normalizer_probe():
    """Byte tokens of the normalized text: every detail of NFKC and lower-casing shows in ids."""
    table = byte_chars()
    write("bytes_nfkc_lowercase.json", {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": [],
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
                          "use_regex": False},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
                    "use_regex": False},
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": None, "end_of_word_suffix": None,
                  "fuse_unk": False, "byte_fallback": False,
                  "vocab": {table[b]: b for b in range(256)}, "merges": []}})


def main():
    with tempfile.TemporaryDirectory() as workdir:
        make_unigram(workdir)
    make_bpe()
    make_subword_bpe()
    make_wordlevel()
    make_start_variants()
    make_normalizer_probe()


if __name__ == "__main__":
    sys.exit(main())

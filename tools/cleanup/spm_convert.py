#!/usr/bin/python3
"""Converts a trained SentencePiece model into a tokenizer.json definition.

The .model file is a protobuf ModelProto; only the fields the conversion needs are
read, with a small wire-format reader, so no protobuf package is required.

Usage: spm_convert.py <model file> <out tokenizer.json> --style t5|spm|llama|albert

albert: accents stripped and lower case before the model's own map (NFKD, StripAccents, Lowercase,
Precompiled), as for models trained on accent-free text.
"""
import argparse
import base64
import json
import struct
import sys


def read_varint(buf, pos):
    shift = 0
    value = 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7


def fields(buf):
    pos = 0
    while pos < len(buf):
        key, pos = read_varint(buf, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = read_varint(buf, pos)
        elif wire == 1:
            value = buf[pos:pos + 8]
            pos += 8
        elif wire == 2:
            length, pos = read_varint(buf, pos)
            value = buf[pos:pos + length]
            pos += length
        elif wire == 5:
            value = buf[pos:pos + 4]
            pos += 4
        else:
            raise ValueError(f"unsupported wire type {wire}")
        yield number, wire, value


def signed32(v):
    v &= 0xFFFFFFFFFFFFFFFF
    if v >= 1 << 63:
        v -= 1 << 64
    return v


def parse_model(data):
    model = {"pieces": [], "trainer": {}, "normalizer": {"add_dummy_prefix": True,
                                                        "remove_extra_whitespaces": True,
                                                        "precompiled_charsmap": b""}}
    for number, _, value in fields(data):
        if number == 1:
            piece = {"piece": "", "score": 0.0, "type": 1}
            for n, _, v in fields(value):
                if n == 1:
                    piece["piece"] = v.decode("utf-8")
                elif n == 2:
                    piece["score"] = struct.unpack("<f", v)[0]
                elif n == 3:
                    piece["type"] = v
            model["pieces"].append(piece)
        elif number == 2:
            names = {3: "model_type", 35: "byte_fallback", 40: "unk_id", 41: "bos_id", 42: "eos_id", 43: "pad_id"}
            for n, wire, v in fields(value):
                if n in names and wire == 0:
                    model["trainer"][names[n]] = signed32(v)
        elif number == 3:
            for n, wire, v in fields(value):
                if n == 1:
                    model["normalizer"]["name"] = v.decode("utf-8")
                elif n == 2:
                    model["normalizer"]["precompiled_charsmap"] = bytes(v)
                elif n == 3:
                    model["normalizer"]["add_dummy_prefix"] = bool(v)
                elif n == 4:
                    model["normalizer"]["remove_extra_whitespaces"] = bool(v)
    return model


def added_token(i, content):
    return {"id": i, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
            "normalized": False, "special": True}


def special_tokens(model):
    out = []
    for i, p in enumerate(model["pieces"]):
        if p["type"] in (2, 3):  # unknown and control pieces
            out.append(added_token(i, p["piece"]))
    return out


def bpe_merges(pieces):
    # Every split of a vocabulary piece into two vocabulary pieces is a merge, ranked by the
    # merged piece's score (higher first), ties by the ids of the two halves.
    vocab = {p["piece"]: i for i, p in enumerate(pieces)}
    scores = {p["piece"]: p["score"] for p in pieces}
    merges = []
    for merged, score in scores.items():
        local = []
        for k in range(1, len(merged)):
            left, right = merged[:k], merged[k:]
            if left in vocab and right in vocab:
                local.append((left, right, score))
        local.sort(key=lambda m: (vocab[m[0]], vocab[m[1]]))
        merges.extend(local)
    merges.sort(key=lambda m: m[2], reverse=True)
    return [[a, b] for a, b, _ in merges]


def template(model, style):
    pieces = model["pieces"]
    t = model["trainer"]
    if style == "llama":
        bos = t.get("bos_id", -1)
        name = pieces[bos]["piece"]
        return {"type": "TemplateProcessing",
                "single": [{"SpecialToken": {"id": name, "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
                "pair": [{"SpecialToken": {"id": name, "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                         {"Sequence": {"id": "B", "type_id": 1}}],
                "special_tokens": {name: {"id": name, "ids": [bos], "tokens": [name]}}}
    eos = t.get("eos_id", -1)
    name = pieces[eos]["piece"]
    return {"type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": name, "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": name, "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}}, {"SpecialToken": {"id": name, "type_id": 0}}],
            "special_tokens": {name: {"id": name, "ids": [eos], "tokens": [name]}}}


def convert(model, style):
    pieces = model["pieces"]
    t = model["trainer"]
    charsmap = base64.b64encode(model["normalizer"]["precompiled_charsmap"]).decode("ascii")
    metaspace = {"type": "Metaspace", "replacement": "\u2581",
                 "prepend_scheme": "always" if model["normalizer"]["add_dummy_prefix"] else "never", "split": True}
    byte_decoders = {"type": "Sequence", "decoders": [
        {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
        {"type": "ByteFallback"}, {"type": "Fuse"},
        {"type": "Strip", "content": " ", "start": 1, "stop": 0}]}
    out = {"version": "1.0", "truncation": None, "padding": None, "added_tokens": special_tokens(model)}
    if style == "t5":
        out["normalizer"] = {"type": "Precompiled", "precompiled_charsmap": charsmap}
        out["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [
            {"type": "WhitespaceSplit"}, {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}]}
        out["decoder"] = {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}
    elif style == "spm":
        norms = [{"type": "Strip", "strip_left": False, "strip_right": True},
                 {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": "\u2581"}]
        if charsmap:
            norms.insert(0, {"type": "Precompiled", "precompiled_charsmap": charsmap})
        out["normalizer"] = {"type": "Sequence", "normalizers": norms}
        out["pre_tokenizer"] = metaspace
        out["decoder"] = byte_decoders
    elif style == "albert":
        out["normalizer"] = {"type": "Sequence", "normalizers": [
            {"type": "Replace", "pattern": {"String": "``"}, "content": "\""},
            {"type": "Replace", "pattern": {"String": "''"}, "content": "\""},
            {"type": "NFKD"}, {"type": "StripAccents"}, {"type": "Lowercase"},
            {"type": "Precompiled", "precompiled_charsmap": charsmap}]}
        out["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"}, metaspace]}
        out["decoder"] = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}
    elif style == "llama":
        out["normalizer"] = {"type": "Sequence", "normalizers": [
            {"type": "Prepend", "prepend": "\u2581"}, {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]}
        out["pre_tokenizer"] = None
        out["decoder"] = byte_decoders
    else:
        raise ValueError(style)
    out["post_processor"] = template(model, style)
    if t.get("model_type", 1) == 2:
        out["model"] = {"type": "BPE", "dropout": None, "unk_token": pieces[t.get("unk_id", 0)]["piece"],
                        "continuing_subword_prefix": None, "end_of_word_suffix": None, "fuse_unk": True,
                        "byte_fallback": bool(t.get("byte_fallback", 0)), "ignore_merges": False,
                        "vocab": {p["piece"]: i for i, p in enumerate(pieces)}, "merges": bpe_merges(pieces)}
    else:
        out["model"] = {"type": "Unigram", "unk_id": t.get("unk_id", 0),
                        "vocab": [[p["piece"], p["score"]] for p in pieces],
                        "byte_fallback": bool(t.get("byte_fallback", 0))}
    return out


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("out")
    parser.add_argument("--style", choices=["t5", "spm", "llama", "albert"], required=True)
    args = parser.parse_args(argv)
    with open(args.model, "rb") as f:
        model = parse_model(f.read())
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(convert(model, args.style), f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main(sys.argv[1:])

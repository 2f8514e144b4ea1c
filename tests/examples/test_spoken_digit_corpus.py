"""The spoken-digit corpus generator of examples/spoken_digits: layout, held-out voices and
the held-out synthesiser, determinism, reuse of a finished corpus and the word-by-word
fallback."""
import importlib.util
import json
import pathlib
import shutil

import numpy as np
import pytest
import soundfile as sf

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "spoken_digits" / "corpus.py"

pytestmark = pytest.mark.skipif(any(shutil.which(p) is None for p in ("espeak-ng", "flite", "festival", "sox")),
                                reason="needs espeak-ng, flite, festival and sox")


@pytest.fixture(scope="module")
def corpus():
    spec = importlib.util.spec_from_file_location("spoken_digit_corpus", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# RicishayMax2's echo fills the pauses between the words, so it is spoken word by word.
SMALL = dict(accents=("en-us",), variants=["f2", "m3", "RicishayMax2"], test_variants=["m3"],
             takes=1, flite_voices=("slt",), flite_takes=1, festival_voices=("kal_diphone",),
             synth_takes=2, progress=False)


@pytest.fixture(scope="module")
def small(corpus, tmp_path_factory):
    root = tmp_path_factory.mktemp("digits")
    return root, corpus.make_corpus(root, **SMALL)


def _wavs(folder):
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*.wav"))


def test_layout_and_held_out_voices(corpus, small):
    root, manifest = small
    assert manifest["complete"]
    assert manifest["held_out_synthesiser"] == "festival"
    assert manifest["train"]["voices"] == ["en-us+RicishayMax2", "en-us+f2", "flite-slt"]
    assert manifest["test"]["voices"] == ["en-us+m3"]
    assert manifest["synth"]["voices"] == ["festival-kal_diphone"]
    for split, n_takes in (("train", 3), ("test", 1), ("synth", 2)):
        folder = root / split
        assert sorted(p.name for p in folder.iterdir()) == [str(d) for d in range(10)]
        names = _wavs(folder)
        assert len(names) == manifest[split]["files"] == 10 * n_takes
        for name in names:
            info = sf.info(folder / name)
            assert (info.samplerate, info.channels, info.subtype) == (16000, 1, "PCM_16")
            assert 0.1 < info.duration < 1.5, name
    assert not any("m3" in n for n in _wavs(root / "train"))
    # the held-out synthesiser speaks in no other split; its two takes differ
    assert all(n.split("/")[1].startswith("festival-") for n in _wavs(root / "synth"))
    assert not any("festival" in n for split in ("train", "test") for n in _wavs(root / split))
    takes = sorted((root / "synth" / "4").iterdir())
    assert len(takes) == 2 and takes[0].read_bytes() != takes[1].read_bytes()
    assert not (root / ".work").exists()
    # the cut words differ from one another: no digit repeats another one's recording
    y = [sf.read(root / "test" / str(d) / _wavs(root / "test" / str(d))[0])[0] for d in range(10)]
    assert len({len(w) for w in y}) > 5
    assert all(np.abs(w).max() > 0.05 for w in y)


def _without_folders(manifest):
    return {k: ({**v, "folder": None} if k in ("train", "test", "synth") else v)
            for k, v in manifest.items()}


def test_same_settings_give_the_same_files_and_a_finished_corpus_is_reused(corpus, small,
                                                                            tmp_path):
    root, manifest = small
    again = corpus.make_corpus(tmp_path, **SMALL)
    assert _wavs(tmp_path) == _wavs(root)
    for name in _wavs(root):
        assert (tmp_path / name).read_bytes() == (root / name).read_bytes(), name
    stamps = {n: (root / n).stat().st_mtime_ns for n in _wavs(root)}
    assert corpus.make_corpus(root, **SMALL) == manifest
    assert _without_folders(again) == _without_folders(manifest)
    assert {n: (root / n).stat().st_mtime_ns for n in _wavs(root)} == stamps
    with pytest.raises(FileExistsError, match="other settings"):
        corpus.make_corpus(root, **{**SMALL, "seed": 1})


def test_an_interrupted_run_is_completed(corpus, small, tmp_path):
    root, manifest = small
    shutil.copytree(root, tmp_path / "c")
    first = tmp_path / "c" / "train" / "3" / _wavs(root / "train" / "3")[0]
    first.unlink()
    state = json.loads((tmp_path / "c" / "corpus.json").read_text())
    (tmp_path / "c" / "corpus.json").write_text(json.dumps({"settings": state["settings"],
                                                             "complete": False}))
    assert corpus.make_corpus(tmp_path / "c", **SMALL)["complete"]
    assert first.read_bytes() == (root / first.relative_to(tmp_path / "c")).read_bytes()


@pytest.mark.parametrize("test_variants, held", [
    (0, 0), (2, 2), (0.2, 2), (0.01, 1), (0.99, 9), (["b", "e"], 2),
])
def test_split_variants(corpus, test_variants, held):
    names = list("jihgfedcba")
    train, test = corpus.split_variants(names, test_variants, seed=0)
    assert len(test) == held and sorted(train + test) == sorted(names)
    assert train == sorted(train) and test == sorted(test)
    assert corpus.split_variants(names, test_variants, seed=0) == (train, test)
    if isinstance(test_variants, list):
        assert test == test_variants


@pytest.mark.parametrize("test_variants, message", [
    (["zz"], "unknown test variants"), (11, "cannot hold out 11 of 10"),
])
def test_split_variants_errors(corpus, test_variants, message):
    with pytest.raises(ValueError, match=message):
        corpus.split_variants(list("abcdefghij"), test_variants, seed=0)


def test_unknown_variant_is_refused(corpus, tmp_path):
    with pytest.raises(ValueError, match="unknown espeak-ng voice variants: \\['nobody'\\]"):
        corpus.make_corpus(tmp_path, accents=("en-us",), variants=["m1", "nobody"],
                           test_variants=1, progress=False)
    assert not (tmp_path / "corpus.json").exists()


def test_plan_is_seeded_per_voice(corpus):
    kw = dict(accents=("en-us", "en-gb"), variants=["m1", "m2", "f1"], test_variants=["f1"],
              takes=2, test_takes=1)
    takes = corpus.plan(seed=0, **kw)
    assert [t.split for t in takes] == ["train"] * 8 + ["test"] * 2
    assert takes == corpus.plan(seed=0, **kw)
    assert takes != corpus.plan(seed=1, **kw)
    lo, hi = corpus.SPEED_RANGE
    assert all(lo <= t.speed <= hi for t in takes)
    assert len({t.file_name() for t in takes}) == len(takes)


def test_plan_of_the_other_synthesisers(corpus):
    kw = dict(accents=("en-us",), variants=["m1", "f1"], test_variants=["f1"], takes=1,
              flite_voices=("awb", "slt"), flite_takes=3, festival_voices=("kal_diphone",),
              synth_takes=4)
    takes = corpus.plan(seed=0, **kw)
    flite = [t for t in takes if isinstance(t, corpus.FliteTake)]
    festival = [t for t in takes if isinstance(t, corpus.FestivalTake)]
    assert [t.split for t in flite] == ["train"] * 6 and [t.split for t in festival] == ["synth"] * 4
    assert all(corpus.STRETCH_RANGE[0] <= t.stretch <= corpus.STRETCH_RANGE[1] for t in flite)
    for t in flite:
        base = corpus.FLITE_F0[t.voice_name]
        assert corpus.F0_RANGE[0] * base - 1 <= t.f0 <= corpus.F0_RANGE[1] * base + 1
    assert all(corpus.TEMPO_RANGE[0] <= t.tempo <= corpus.TEMPO_RANGE[1] for t in festival)
    assert all(corpus.CENTS_RANGE[0] <= t.cents <= corpus.CENTS_RANGE[1] for t in festival)
    assert len({(t.stretch, t.f0) for t in flite}) == 6
    assert takes == corpus.plan(seed=0, **kw) and takes != corpus.plan(seed=1, **kw)


@pytest.mark.parametrize("kw, message", [
    (dict(flite_voices=("nobody",)), r"unknown flite voices: \['nobody'\]"),
    (dict(festival_voices=("nobody_diphone",)), r"festival voices not installed: \['nobody_diphone'\]"),
])
def test_unknown_voices_of_the_other_synthesisers_are_refused(corpus, tmp_path, kw, message):
    with pytest.raises(ValueError, match=message):
        corpus.make_corpus(tmp_path, **{**SMALL, **kw})
    assert not (tmp_path / "corpus.json").exists()

"""classify.py, run as a user runs it, on the network of the tiny spoken-digit job (and on
networks saved untrained, where only the file matters): each file's digit and share, or no
digit heard; unreadable files named with their reason (a missing file, a symlink loop, a
header naming an absurd sample rate) while every other file is answered, under a memory cap;
pipes; every sample format heard at the loudness it has; damaged models."""
import os
import re
import resource
import struct
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import soundfile as sf
import torch

from spoken_digit_support import CLASSIFY, EXAMPLE, env, needs_speech, run

DIGITS = ("zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine")
ANSWER = r"[a-z]+ \(\d+ % of the output spikes\)"


@needs_speech
def test_classify_prints_each_files_digit_and_share(z7v2_run, tmp_path):
    out, _ = z7v2_run
    # recordings as a user brings them: another rate, stereo, float samples
    sources = sorted((out / "corpus" / "test" / "7").glob("*.wav"))[:1] + \
        sorted((out / "corpus" / "synth" / "2").glob("*.wav"))[:1]
    files = []
    for k, src in enumerate(sources):
        y, sr = sf.read(src, dtype="float32")
        files.append(tmp_path / f"digit {k}.wav")
        sf.write(files[-1], np.stack([y, y], axis=1), sr, subtype="FLOAT")
    files.append(sources[0])
    done = run(EXAMPLE / "classify.py", "--model", str(out / "model.pt"), *map(str, files), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3
    digits = ("zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine")
    for path, line in zip(files, lines):
        m = re.fullmatch(rf"{re.escape(str(path))}: (\w+) \((\d+) % of the output spikes\)", line)
        assert m and m.group(1) in digits and 0 <= int(m.group(2)) <= 100, line
    # a float stereo copy is heard as the 16-bit original
    assert lines[0].split(": ")[1] == lines[2].split(": ")[1]

    # the job's own network object gives the same answer as the script
    code = textwrap.dedent(f"""
        import sys, torch
        sys.path.insert(0, {str(EXAMPLE)!r})
        from features import features_of_files
        from train import load_network, predict
        net, cfg = load_network({str(out / 'model.pt')!r})
        pred, share, _ = predict(net, features_of_files([{str(files[2])!r}], cfg["floor"], cfg["span"]))
        print(int(pred[0]), round(100 * float(share[0, pred[0]])))
    """)
    ref = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env(), timeout=300)
    digit, share = ref.stdout.split()
    assert lines[2].endswith(f": {digits[int(digit)]} ({share} % of the output spikes)")


@pytest.mark.parametrize("args, message", [
    (["--model", "missing.pt", "x.wav"], "no trained network at missing.pt: run the job first"),
])
def test_classify_errors(tmp_path, args, message):
    done = run(EXAMPLE / "classify.py", *args, cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr


@needs_speech
def test_classify_answers_every_readable_file_and_names_the_others(z7v2_run, tmp_path):
    out, _ = z7v2_run
    digit = sorted((out / "corpus" / "test" / "3").glob("*.wav"))[0]
    (tmp_path / "notes.wav").write_text("not a recording")
    sf.write(tmp_path / "silence.wav", np.zeros(12800, dtype=np.int16), 16000, subtype="PCM_16")  # 0.8 s
    sf.write(tmp_path / "empty.wav", np.zeros(0, dtype=np.int16), 8000, subtype="PCM_16")
    y, sr = sf.read(digit, dtype="int16")
    sf.write(tmp_path / "late.wav", np.concatenate([np.zeros(sr, dtype=np.int16), y]), sr, subtype="PCM_16")
    model = ["--model", str(out / "model.pt")]
    batch = ["missing.wav", "notes.wav", str(digit), "silence.wav", "empty.wav"]

    done = run(EXAMPLE / "classify.py", *model, *batch, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    answers = done.stdout.splitlines()
    assert len(answers) == 3
    assert re.fullmatch(rf"{re.escape(str(digit))}: [a-z]+ \(\d+ % of the output spikes\)", answers[0])
    assert answers[1:] == ["silence.wav: no digit heard (no output spikes)",
                           "empty.wav: no digit heard (no output spikes)"]
    assert done.stderr.splitlines() == ["missing.wav: cannot read it: no such file",
                                        "notes.wav: cannot read it: not a sound file"]

    # the same without the files that cannot be read; a file whose first 0.8 s are silent
    done = run(EXAMPLE / "classify.py", *model, *batch[2:], "late.wav", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.splitlines() == answers + [
        f"late.wav: no digit heard (no output spikes; only the first 0.8 s of its {1 + len(y) / sr:.1f} s "
        f"are heard)"]


@pytest.mark.parametrize("spikes, samples, line", [
    (0, 12800, "x.wav: no digit heard (no output spikes)"),
    (1, 12800, "x.wav: no digit heard (1 output spike, too few to vote)"),
    (11, 32000, "x.wav: no digit heard (11 output spikes, too few to vote; only the first 0.8 s of its 2.0 s "
                "are heard)"),
    (12, 32000, "x.wav: seven (42 % of the output spikes)"),
    # a pipe read no further than its first 0.8 s (and a bit): its length is not known
    (3, None, "x.wav: no digit heard (3 output spikes, too few to vote; only its first 0.8 s are heard)"),
])
def test_classify_votes_only_with_enough_output_spikes(spikes, samples, line):
    sys.path.insert(0, str(EXAMPLE))
    try:
        import classify
    finally:
        sys.path.remove(str(EXAMPLE))
    assert classify.MIN_VOTE_SPIKES == 12
    assert classify.answer("x.wav", 7, 0.42, spikes, samples) == line




# ------------------------------------------------------------- hostile files, pipes, formats

# classify.py's address space in the tests that feed it files made to cost memory: a few
# times what it needs (about 1 GB), far below what a header could ask for
MEMORY_CAP = 3 << 30


def capped():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP, MEMORY_CAP))


def claiming_rate(src, dst, rate):
    """A copy of the WAV file `src` whose header names the sample rate `rate`."""
    raw = bytearray(src.read_bytes())
    assert raw[:4] == b"RIFF" and raw[12:16] == b"fmt "
    raw[24:28] = struct.pack("<I", rate)  # the format chunk's sample rate
    dst.write_bytes(bytes(raw))
    return dst


def take(out, digit):
    return sorted((out / "corpus" / "test" / str(digit)).glob("*.wav"))[0]


def no_rate(rate):
    return f"its header claims a sample rate of {rate:,} Hz, which no recorder writes (1 to 384 kHz are read)"


@needs_speech
def test_no_file_costs_the_others_their_answer(z7v2_run, tmp_path):
    out, _ = z7v2_run
    good = take(out, 4)
    y, sr = sf.read(good, dtype="int16")
    two_seconds = tmp_path / "two-seconds.wav"
    sf.write(two_seconds, np.concatenate([y, np.zeros(2 * sr - len(y), np.int16)]), sr, subtype="PCM_16")
    sf.write(tmp_path / "silent.wav", np.zeros(12800, np.int16), 16000, subtype="PCM_16")
    os.symlink("loop.wav", tmp_path / "loop.wav")
    # each file, and what is said of it (None: the same answer as the good file's)
    table = [
        ("good.wav", good, None),
        ("rate-2147483647.wav", claiming_rate(good, tmp_path / "rate-2147483647.wav", 2_147_483_647),
         "cannot read it: " + no_rate(2_147_483_647)),
        # resampled from its header's rate, 2 s at 1 Hz would take gigabytes
        ("rate-1.wav", claiming_rate(two_seconds, tmp_path / "rate-1.wav", 1), "cannot read it: " + no_rate(1)),
        ("rate-999.wav", claiming_rate(good, tmp_path / "rate-999.wav", 999), "cannot read it: " + no_rate(999)),
        ("rate-384001.wav", claiming_rate(good, tmp_path / "rate-384001.wav", 384_001),
         "cannot read it: " + no_rate(384_001)),
        ("silent.wav", tmp_path / "silent.wav", "no digit heard (no output spikes)"),
        ("loop.wav", tmp_path / "loop.wav", "cannot read it: a symlink loop"),
        ("folder", tmp_path, "cannot read it: a folder, not a sound file"),
        ("again.wav", good, None),
    ]
    done = run(CLASSIFY, "--model", str(out / "model.pt"), *(str(path) for _, path, _ in table), cwd=tmp_path,
               preexec_fn=capped)
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    answers, errors = done.stdout.splitlines(), done.stderr.splitlines()
    assert re.fullmatch(rf"{re.escape(str(good))}: {ANSWER}", answers[0]), answers
    heard = answers[0].split(": ", 1)[1]
    expected = [f"{path}: {heard if said is None else said}" for _, path, said in table]
    assert answers == [line for line in expected if "cannot read it" not in line]
    assert errors == [line for line in expected if "cannot read it" in line]


@needs_speech
@pytest.mark.parametrize("rate", [1000, 384_000])
def test_the_rates_at_either_end_are_read(z7v2_run, tmp_path, rate):
    out, _ = z7v2_run
    wav = claiming_rate(take(out, 4), tmp_path / "x.wav", rate)
    done = run(CLASSIFY, "--model", str(out / "model.pt"), str(wav), cwd=tmp_path, preexec_fn=capped)
    assert done.returncode == 0 and done.stderr == ""
    assert re.fullmatch(rf"{re.escape(str(wav))}: ({ANSWER}|no digit heard \(.*\))", done.stdout.strip())


def feed(fifo, data):
    """A writer of `data` into the FIFO `fifo` (it opens it, as any writer does, once a
    reader has)."""
    def write():
        with open(fifo, "wb") as f:
            f.write(data)
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return writer


@needs_speech
@pytest.mark.parametrize("way", ["fifo", "stdin"])
def test_a_pipe_is_answered(z7v2_run, tmp_path, way):
    out, _ = z7v2_run
    good = take(out, 6)
    model = ["--model", str(out / "model.pt")]
    alone = run(CLASSIFY, *model, str(good), cwd=tmp_path)
    assert alone.returncode == 0, alone.stderr
    heard = alone.stdout.strip().split(": ", 1)[1]
    if way == "fifo":
        name = str(tmp_path / "pipe")
        os.mkfifo(name)
        writer = feed(name, good.read_bytes())
        done = run(CLASSIFY, *model, name, str(good), cwd=tmp_path, timeout=300)
        writer.join(timeout=60)
    else:  # cat good.wav | classify.py /dev/stdin good.wav
        name = "/dev/stdin"
        cat = subprocess.Popen(["cat", str(good)], stdout=subprocess.PIPE)
        done = run(CLASSIFY, *model, name, str(good), cwd=tmp_path, timeout=300, stdin=cat.stdout)
        cat.stdout.close()
        assert cat.wait(timeout=60) == 0
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert done.stdout.splitlines() == [f"{name}: {heard}", f"{good}: {heard}"]


@needs_speech
def test_every_sample_format_is_heard_as_its_16_bit_twin(z7v2_run, tmp_path):
    out, _ = z7v2_run
    formats = ["PCM_U8", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"]
    files, twins = {}, []
    for digit in (1, 3, 5, 9):
        y, sr = sf.read(take(out, digit), dtype="float64")
        # the 8-bit take's samples, written in every format (each holds them exactly)
        u8 = tmp_path / f"{digit}-PCM_U8.wav"
        sf.write(u8, y, sr, subtype="PCM_U8")
        y8, _ = sf.read(u8, dtype="float64")
        twins.append(tmp_path / f"{digit}-PCM_16.wav")
        sf.write(twins[-1], y8, sr, subtype="PCM_16")
        for subtype in formats:
            path = tmp_path / f"{digit}-{subtype}.wav"
            if subtype != "PCM_U8":
                sf.write(path, y8, sr, subtype=subtype)
            files.setdefault(subtype, []).append(path)
    model = ["--model", str(out / "model.pt")]
    done = run(CLASSIFY, *model, *map(str, twins), *(str(p) for s in formats for p in files[s]), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = [line.split(": ", 1)[1] for line in done.stdout.splitlines()]
    heard, by_format = lines[:len(twins)], lines[len(twins):]
    assert all(re.fullmatch(ANSWER, line) for line in heard), heard  # answers, not silence
    for k, subtype in enumerate(formats):
        assert by_format[k * len(twins):(k + 1) * len(twins)] == heard, subtype


# ------------------------------------------------------------------------ damaged models

@pytest.fixture(scope="module")
def saved_model(tmp_path_factory):
    """A network saved as the job saves it (untrained: only the file matters here)."""
    sys.path.insert(0, str(EXAMPLE))
    try:
        from train import build_model, save_network
    finally:
        sys.path.remove(str(EXAMPLE))
    path = tmp_path_factory.mktemp("model") / "model.pt"
    save_network(build_model({"chip": "z7v2"}), {"chip": "z7v2"}, path)
    return path


class Runs:
    """A pickled object that runs code when loaded."""
    def __reduce__(self):
        return (print, ("loaded",))


@pytest.mark.parametrize("kind, reason", [
    ("cut", "a damaged or cut-short saved network"),
    ("empty", "an empty file"),
    ("text", "not a saved network (not a file torch.save writes)"),
    ("code", "it holds Python objects besides weights and settings (not loaded: loading them could run code)"),
    ("tensor", "not a network saved by the spoken-digit job (no settings and weights in it)"),
    ("other weights", "its settings or weights are not those of the spoken-digit job's network (RuntimeError: "
                      "Error(s) in loading state_dict for DigitNet)"),
])
def test_a_model_that_cannot_be_used_is_named_on_one_line(saved_model, tmp_path, kind, reason):
    model = tmp_path / f"{kind}.pt"
    if kind == "cut":
        raw = saved_model.read_bytes()
        model.write_bytes(raw[:len(raw) // 2])
    elif kind == "empty":
        model.write_bytes(b"")
    elif kind == "text":
        model.write_text("weights: 1 2 3\n")
    elif kind == "code":
        torch.save({"config": {"chip": "z7v2"}, "state_dict": {}, "extra": Runs()}, model)
    elif kind == "tensor":
        torch.save(torch.zeros(3), model)
    else:
        torch.save({"config": {"chip": "z7v2", "hidden": 32}, "state_dict": torch.load(saved_model, weights_only=True)["state_dict"]},
                   model)
    sf.write(tmp_path / "x.wav", np.zeros(1600, np.int16), 16000, subtype="PCM_16")
    done = run(CLASSIFY, "--model", str(model), "x.wav", cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.splitlines() == [f"classify.py: error: --model {model}: cannot use it: {reason}"]

"""Classify spoken digits with the network the spoken-digit job trained.

For each WAV file (mono or not, one spoken digit in the first 0.8 s) prints the digit the
network hears and the share of the output spikes its population fired, or that it heard no
digit (its output neurons stayed silent or fired too little to vote: silence, or a sound
far too quiet):

    $ python examples/spoken_digits/classify.py seven.wav two.wav silence.wav
    seven.wav: seven (61 % of the output spikes)
    two.wav: two (48 % of the output spikes)
    silence.wav: no digit heard (no output spikes)

Sample rates: RATES.

Each file is answered as soon as it is read, whatever its sample format (8-bit, 16-bit,
24-bit or float: each is heard at the loudness it has), and only its first 0.8 s are read;
it may be a pipe (`cat x.wav | classify.py /dev/stdin`). A file that cannot be read is named
on a line of its own, on the error stream, with the reason ("no such file", "a symlink loop",
"not a sound file", a sample rate outside 1-384 kHz in its header); the others are still
answered, and the exit status is 1 (0 when every file was read).

The network is read from the job's model.pt (--model); one that is missing or cannot be
loaded is named with the reason, and the exit status is 2.  The recordings go through the
same features as in training, without augmentation.
"""
import argparse
import errno
import os
import stat
import sys
from pathlib import Path

import soundfile as sf
import torch

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from features import (DURATION_S, SAMPLE_RATE, UnreadableRate, features_of_recordings,  # noqa: E402
                      make_filterbank, read_start)
from train import DIGITS, network_of, predict  # noqa: E402

# How well the network hears each sample rate (measured in the README: the held-out voices
# written at each rate); the docstring and --help say it.
RATES = ("16 kHz and more work as well as the 16 kHz of training; 11-12 kHz a point or "
         "two worse; 8 kHz (telephone band) lacks the two bands above 4 kHz and is misheard about "
         "twice as often (76 % right against 89 % on the held-out voices)")
__doc__ = __doc__.replace("RATES", RATES)

# Fewer output spikes than this (one per neuron of a population) are no vote: silence, or a
# sound far too quiet for the network.  The job's held-out recordings give 183 or more.
MIN_VOTE_SPIKES = 12

# libsndfile's code for a file whose format it does not know
_UNRECOGNISED_FORMAT = 1

# what an error opening a file means, by its errno
_OPEN_ERRORS = {
    errno.ENOENT: "no such file",
    errno.ENOTDIR: "no such file",
    errno.ELOOP: "a symlink loop",
    errno.EISDIR: "a folder, not a sound file",
    errno.EACCES: "not allowed to read it",
    errno.EPERM: "not allowed to read it",
}


def first_line(error):
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def unreadable(error):
    """Why a recording could not be read, in plain words, from the error reading it raised."""
    if isinstance(error, UnreadableRate):
        return str(error)
    if isinstance(error, sf.LibsndfileError):
        if error.code == _UNRECOGNISED_FORMAT:
            return "not a sound file"
        return f"a damaged sound file ({error.error_string.rstrip('.')})"
    if isinstance(error, OSError):
        return _OPEN_ERRORS.get(error.errno) or (error.strerror or first_line(error)).lower()
    return f"not a readable sound file ({first_line(error)})"


def read(path):
    """The first DURATION_S of the recording at `path` (samples at SAMPLE_RATE) and the
    length of the whole in samples (None: longer, by how much a pipe does not tell).  The
    file is opened once (a pipe gives its bytes once; one without a writer waits for one, as
    any program opening it does)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        return read_start(fd, DURATION_S)
    finally:
        os.close(fd)


def answer(path, digit, share, spikes, samples):
    """The line printed for a recording that was read (`samples` long at SAMPLE_RATE; None:
    longer than it was read), given the network's digit, its share of the output spikes and
    their number."""
    if spikes < MIN_VOTE_SPIKES:
        why = "no output spikes" if spikes == 0 else \
            f"{spikes} output {'spike' if spikes == 1 else 'spikes'}, too few to vote"
        if samples is None:
            why += f"; only its first {DURATION_S:g} s are heard"
        elif samples > DURATION_S * SAMPLE_RATE:
            why += f"; only the first {DURATION_S:g} s of its {samples / SAMPLE_RATE:.1f} s are heard"
        return f"{path}: no digit heard ({why})"
    return f"{path}: {DIGITS[digit]} ({100 * share:.0f} % of the output spikes)"


def classify(net, cfg, filterbank, path):
    """The line answering the recording at `path`."""
    y, samples = read(path)
    x = features_of_recordings([y], cfg.get("floor", 0), cfg.get("span", 0), filterbank)
    preds, shares, totals = predict(net, x)
    digit = int(preds[0])
    return answer(path, digit, float(shares[0, digit]), int(totals[0]), samples)


def unloadable(path, error):
    """Why torch.load could not load the model at `path`, in plain words."""
    try:
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError as e:
        return _OPEN_ERRORS.get(e.errno) or (e.strerror or first_line(e)).lower()
    if not head:
        return "an empty file"
    if "Unsupported global" in str(error):  # torch.load's weights-only refusal of other objects
        return "it holds Python objects besides weights and settings (not loaded: loading them could run code)"
    if head == b"PK\x03\x04":  # the archive torch.save writes
        return "a damaged or cut-short saved network"
    return "not a saved network (not a file torch.save writes)"


def load_model(path):
    """The network saved at `path` and its settings; or None and why it cannot be used."""
    try:
        saved = torch.load(path, weights_only=True)
    except Exception as e:  # whatever the file holds, one line says what is wrong
        return None, unloadable(path, e)
    if not (isinstance(saved, dict) and isinstance(saved.get("config"), dict) and "state_dict" in saved):
        return None, "not a network saved by the spoken-digit job (no settings and weights in it)"
    try:
        return network_of(saved), None
    except Exception as e:
        return None, (f"its settings or weights are not those of the spoken-digit job's network "
                      f"({type(e).__name__}: {first_line(e).rstrip(':')})")


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=f"Sample rates: {RATES}.")
    p.add_argument("wavs", nargs="+", metavar="WAV", help="recordings to classify")
    p.add_argument("--model", default="runs/spoken_digits/model.pt",
                   help="the trained network written by train.py (default: %(default)s)")
    args = p.parse_args(argv)
    if not Path(args.model).is_file():
        p.error(f"no trained network at {args.model}: run the job first (make run, or "
                f"examples/spoken_digits/train.py), or give its model.pt with --model")
    torch.set_num_threads(1)
    loaded, problem = load_model(args.model)
    if problem:
        p.exit(2, f"{p.prog}: error: --model {args.model}: cannot use it: {problem}\n")
    net, cfg = loaded
    filterbank = make_filterbank()
    # one line per file, in the order given, as soon as it is read; the unreadable ones on
    # the error stream: no file's error costs another its answer
    failed = False
    for path in args.wavs:
        try:
            line = classify(net, cfg, filterbank, path)
        except Exception as e:
            failed = True
            print(f"{path}: cannot read it: {unreadable(e)}", file=sys.stderr, flush=True)
        else:
            print(line, flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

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

A file that cannot be read is named on a line of its own, on the error stream, with the
reason ("no such file", "not a sound file"); the others are still answered, and the exit
status is 1 (0 when every file was read).

The network is read from the job's model.pt (--model); the recordings go through the same
features as in training, without augmentation.
"""
import argparse
import os
import sys
from pathlib import Path

import soundfile as sf
import torch

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from features import DURATION_S, SAMPLE_RATE, features_of_recordings, read_recording  # noqa: E402
from train import DIGITS, load_network, predict  # noqa: E402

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


def unreadable(path, error):
    """Why `path` could not be read, in plain words, from the error reading it raised."""
    if not os.path.exists(path):
        return "no such file"
    if os.path.isdir(path):
        return "a folder, not a sound file"
    if not os.access(path, os.R_OK):
        return "not allowed to read it"
    if isinstance(error, sf.LibsndfileError):
        if error.code == _UNRECOGNISED_FORMAT:
            return "not a sound file"
        return f"a damaged sound file ({error.error_string.rstrip('.')})"
    if isinstance(error, OSError):
        return (error.strerror or str(error)).lower()
    return f"not a readable sound file ({error})"


def read(paths):
    """The recordings of `paths` that can be read ({path: samples}) and the reasons of
    those that cannot ({path: reason})."""
    recordings, problems = {}, {}
    for path in paths:
        try:
            recordings[path] = read_recording(path)
        except (sf.SoundFileError, OSError, ValueError, RuntimeError) as e:
            problems[path] = unreadable(path, e)
    return recordings, problems


def answer(path, digit, share, spikes, samples):
    """The line printed for a recording that was read (`samples` long at SAMPLE_RATE), given
    the network's digit, its share of the output spikes and their number."""
    if spikes < MIN_VOTE_SPIKES:
        why = "no output spikes" if spikes == 0 else \
            f"{spikes} output {'spike' if spikes == 1 else 'spikes'}, too few to vote"
        if samples > DURATION_S * SAMPLE_RATE:
            why += f"; only the first {DURATION_S:g} s of its {samples / SAMPLE_RATE:.1f} s are heard"
        return f"{path}: no digit heard ({why})"
    return f"{path}: {DIGITS[digit]} ({100 * share:.0f} % of the output spikes)"


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=f"Sample rates: {RATES}.")
    p.add_argument("wavs", nargs="+", metavar="WAV", help="recordings to classify")
    p.add_argument("--model", default="runs/spoken_digits/model.pt",
                   help="the trained network written by train.py (default: %(default)s)")
    args = p.parse_args(argv)
    if not Path(args.model).is_file():
        p.error(f"no trained network at {args.model}: run the job first (make run, or "
                f"examples/spoken_digits/train.py), or give its model.pt with --model")
    recordings, problems = read(args.wavs)
    answers = {}
    if recordings:
        torch.set_num_threads(1)
        net, cfg = load_network(args.model)
        x = features_of_recordings(list(recordings.values()), cfg.get("floor", 0), cfg.get("span", 0))
        preds, shares, totals = predict(net, x)
        for (path, y), digit, share, spikes in zip(recordings.items(), preds.tolist(), shares, totals.tolist()):
            answers[path] = answer(path, digit, float(share[digit]), spikes, len(y))
    # one line per file, in the order given; the unreadable ones on the error stream
    for path in args.wavs:
        if path in answers:
            print(answers[path], flush=True)
        else:
            print(f"{path}: cannot read it: {problems[path]}", file=sys.stderr, flush=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

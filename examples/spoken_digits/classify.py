"""Classify spoken digits with the network the spoken-digit job trained.

For each WAV file (any sample rate, mono or not; one spoken digit in the first 0.8 s) prints
the digit the network hears and the share of the output spikes its population fired:

    $ python examples/spoken_digits/classify.py seven.wav two.wav
    seven.wav: seven (61 % of the output spikes)
    two.wav: two (48 % of the output spikes)

The network is read from the job's model.pt (--model); the recordings go through the same
features as in training, without augmentation.
"""
import argparse
import sys
from pathlib import Path

import soundfile as sf
import torch

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from features import features_of_files  # noqa: E402
from train import DIGITS, load_network, predict  # noqa: E402


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("wavs", nargs="+", metavar="WAV", help="recordings to classify")
    p.add_argument("--model", default="runs/spoken_digits/model.pt",
                   help="the trained network written by train.py (default: %(default)s)")
    args = p.parse_args(argv)
    if not Path(args.model).is_file():
        p.error(f"no trained network at {args.model}: run the job first (make run, or "
                f"examples/spoken_digits/train.py), or give its model.pt with --model")
    for path in args.wavs:
        try:
            sf.info(path)
        except Exception as e:  # soundfile's errors carry the reason; any of them is fatal here
            p.error(f"{path}: not a readable sound file ({e})")
    torch.set_num_threads(1)
    net, cfg = load_network(args.model)
    preds, shares = predict(net, features_of_files(args.wavs, cfg.get("floor", 0), cfg.get("span", 0)))
    for path, digit, share in zip(args.wavs, preds.tolist(), shares):
        print(f"{path}: {DIGITS[digit]} ({100 * float(share[digit]):.0f} % of the output spikes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

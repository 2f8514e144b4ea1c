"""Write the synthetic Z7v1 leak-current sample files.

One CSV file per leak-current profile, in src/qalixsdk/backend/Z7/histograms, named
histogram_mean_<label>.csv, with a header line and one sample value per row in the first
column.  The Z7v1 layer uses -100 times a drawn value as a neuron's leak current, so each
profile's samples are Gaussian around -key / 100 with a 10 % relative spread.  These are
synthetic values, not measurements.  Run from anywhere:

    python tools/make_histograms.py
"""
from pathlib import Path

import numpy as np

# (key: nominal leak current, label used in the file name)
PROFILES = [
    (1044.0, "1.0pA"), (8151.0, "8.1pA"), (739.8, "770fA"), (5677.0, "5.6pA"),
    (483.2, "514fA"), (3789.0, "3.7pA"), (24090.0, "22.7pA"), (370.1, "404fA"),
    (2567.0, "2.6pA"), (264.8, "303fA"), (17960.0, "17.3pA"), (1602.0, "1.6pA"),
    (194.7, "191fA"), (11800.0, "11.7pA"), (153.9, "164fA"),
]
SAMPLES = 400
RELATIVE_SPREAD = 0.10
SEED = 20240611

OUT = Path(__file__).resolve().parent.parent / "src" / "qalixsdk" / "backend" / "Z7" / "histograms"


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(SEED)
    for key, label in PROFILES:
        centre = -key / 100.0
        values = rng.normal(centre, RELATIVE_SPREAD * abs(centre), SAMPLES)
        lines = ["sample"] + [f"{v:.6g}" for v in values]
        (OUT / f"histogram_mean_{label}.csv").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()

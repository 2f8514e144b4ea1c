"""Item access of the classification dataset: the kit's class (made in C++) against the same
class written in plain Python, for the "TF" layout (a contiguous (T, F) copy per item) and
the "FT" layout (a view), with and without file names.

Both serve the same split of the same class tensors (3 classes x 200 examples of 13 x 100
features, float32); every item of the split is fetched in turn, in paired rounds in one
run, on one thread.  Printed: items per second of both and the median of the per-round
ratios kit / plain (above 1: the kit serves more items per second).
"""
import statistics
import time

import numpy as np
import torch
from torch.utils.data import Dataset

from qalixsdk.data.qalix_dataset import QalixClassificationDataset


class PlainClassificationDataset(Dataset):
    """The same dataset in plain Python (split by the same rule, items assembled alike)."""

    def __init__(self, data_by_class, split, val_split, test_split, random_state,
                 return_layout="TF", filenames_by_class=None, return_filename=False):
        self.data_by_class = data_by_class
        self.filenames_by_class = filenames_by_class
        self.return_filename = bool(return_filename)
        self.classes = sorted(data_by_class.keys())
        self.class_to_idx = {c: i for i, c in enumerate(self.classes)}
        self.split, self.val_split, self.test_split = split, float(val_split), float(test_split)
        self.random_state, self.return_layout = random_state, return_layout
        self.samples = self._make_split()

    def _make_split(self):
        rng = np.random.RandomState(self.random_state)
        out = []
        for c in self.classes:
            n = self.data_by_class[c].shape[0]
            perm = np.arange(n)
            rng.shuffle(perm)
            n_val, n_test = round(self.val_split * n), round(self.test_split * n)
            n_train = n - n_val - n_test
            cuts = {"train": perm[:n_train], "val": perm[n_train:n_train + n_val], "test": perm[n_train + n_val:]}
            out.extend((c, int(i)) for i in cuts[self.split])
        return out

    def __len__(self):
        return len(self.samples)

    def __getitem__(self, idx):
        c, i = self.samples[idx]
        x = self.data_by_class[c][i]
        y = torch.tensor(self.class_to_idx[c], dtype=torch.long)
        if self.return_layout == "TF":
            x = x.transpose(0, 1).contiguous()
        elif self.return_layout != "FT":
            raise ValueError("return_layout must be 'TF' or 'FT'")
        if self.return_filename:
            assert self.filenames_by_class is not None
            return x, y, self.filenames_by_class[c][i]
        return x, y


def fetch_all(ds):
    start = time.perf_counter()
    for i in range(len(ds)):
        ds[i]
    return len(ds) / (time.perf_counter() - start)


def main():
    torch.set_num_threads(1)
    data = {c: torch.randn(200, 13, 100) for c in ("dog", "cat", "bird")}
    files = {c: [f"{c}/{i:03d}.wav" for i in range(200)] for c in data}
    print("Classification dataset items per second (480 items of 13 x 100 per round):")
    for layout in ("TF", "FT"):
        for names in (False, True):
            args = (data, "train", 0.1, 0.1, 42, layout, files if names else None, names)
            kit, plain = QalixClassificationDataset(*args), PlainClassificationDataset(*args)
            assert kit.samples == plain.samples
            for a, b in zip(kit[5], plain[5]):
                assert torch.equal(a, b) if torch.is_tensor(a) else a == b
            rates_kit, rates_plain, ratios = [], [], []
            for _ in range(15):
                k, p = fetch_all(kit), fetch_all(plain)
                rates_kit.append(k)
                rates_plain.append(p)
                ratios.append(k / p)
            label = f"{layout}{' + names' if names else ''}"
            print(f"  {label:<11} kit {statistics.median(rates_kit):9.0f}/s   plain "
                  f"{statistics.median(rates_plain):9.0f}/s   ratio {statistics.median(ratios):4.2f}")


if __name__ == "__main__":
    main()

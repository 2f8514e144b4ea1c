"""Cost of a class made by the helper library against the same class written in Python.

FakeQuantize (an nn.Module subclass built in C++ by qalix::Class, its forward a C++ method)
against PyFakeQuantize below: an nn.Module whose forward does the same ATen work in plain
Python (clamp, scale, round, clamp, rescale, straight-through addition).  Both are called
the way layers call them, through nn.Module.__call__, on the same tensors, in training and
in evaluation mode, timed in paired rounds in one run.  Prints the median times and the
median of the per-round ratios helper / Python: below 1 means the helper-made method is
faster.  At large sizes the ATen work dominates both and the ratio tends to 1.
"""
import statistics
import time

import torch
from torch import nn

from qalixsdk.backend.Z7.consts import QuantParams
from qalixsdk.backend.quantization import FakeQuantize


class PyFakeQuantize(nn.Module):
    def __init__(self, bits, quant_params, return_tuple_when_bias_provided=True,
                 stochastic=False, stochastic_in_eval=False):
        super().__init__()
        self.default_quant_params = quant_params
        self.bits = bits
        self.w_min = quant_params.w_min
        self.w_max = quant_params.w_max
        self.levels = 2 ** bits
        self.no_quantize = False
        self.return_tuple_when_bias_provided = return_tuple_when_bias_provided
        self.stochastic = stochastic
        self.stochastic_in_eval = stochastic_in_eval

    def _stochastic_round(self, xs):
        f = torch.floor(xs)
        return f + (torch.rand_like(xs - f) < xs - f).to(xs.dtype)

    def _quant_tensor(self, x):
        xc = torch.clamp(x, self.w_min, self.w_max)
        scale = (self.w_max - self.w_min) / (self.levels - 1)
        xs = (xc - self.w_min) / scale
        if self.stochastic and (self.training or self.stochastic_in_eval):
            idx = self._stochastic_round(xs)
        else:
            idx = torch.round(xs)
        q = torch.clamp(idx, 0, self.levels - 1) * scale + self.w_min
        if self.training:
            return xc + (q - xc).detach()
        return q

    def forward(self, x, bias=None):
        if not torch.is_tensor(x):
            raise TypeError(f"Input must be a tensor, got {type(x)}")
        if self.no_quantize:
            return x if bias is None else ((x, bias) if self.return_tuple_when_bias_provided else x)
        w = self._quant_tensor(x)
        if bias is None:
            return w
        b = self._quant_tensor(bias)
        return (w, b) if self.return_tuple_when_bias_provided else w


def timed(fn, x, number):
    t0 = time.perf_counter()
    for _ in range(number):
        fn(x)
    return (time.perf_counter() - t0) / number


def compare(ours, theirs, x, number, rounds=21):
    """Paired rounds, the order swapped every round so that load drift cancels.

    Returns the median time of each and the median of the per-round ratios."""
    torch.testing.assert_close(ours(x), theirs(x), atol=1e-6, rtol=0)
    timed(ours, x, number), timed(theirs, x, number)  # warm-up
    t_ours, t_theirs, ratios = [], [], []
    for r in range(rounds):
        if r % 2:
            b = timed(theirs, x, number)
            a = timed(ours, x, number)
        else:
            a = timed(ours, x, number)
            b = timed(theirs, x, number)
        t_ours.append(a)
        t_theirs.append(b)
        ratios.append(a / b)
    return statistics.median(t_ours), statistics.median(t_theirs), statistics.median(ratios)


def main():
    torch.set_num_threads(1)
    qp = QuantParams()
    print(f"{'case':<34}{'helpers (us)':>14}{'python (us)':>14}{'ratio':>8}")
    worst = 0.0
    for shape, number in [((16, 16), 4000), ((128, 128), 1000), ((512, 512), 60)]:
        for mode in ("train", "eval"):
            for grad in (False, True):
                ours = getattr(FakeQuantize(5, qp), mode)()
                theirs = getattr(PyFakeQuantize(5, qp), mode)()
                x = torch.randn(*shape).requires_grad_(grad)
                with torch.set_grad_enabled(grad):
                    a, b, ratio = compare(ours, theirs, x, number)
                worst = max(worst, ratio)
                label = f"{shape[0]}x{shape[1]} {mode}{' +grad' if grad else ''}"
                print(f"{label:<34}{a * 1e6:>14.2f}{b * 1e6:>14.2f}{ratio:>8.2f}")
    print(f"worst median ratio (helpers / python): {worst:.2f}")


if __name__ == "__main__":
    main()

"""Row-block sign parametrization: whole-tensor latents against literal block-column loops.

Three operations of the kit, each against a plain-PyTorch version that visits the block
columns one by one (a host read per block column, as a straightforward implementation
does):
  - the RowBlockSignParam constructor (initial block signs from block-column means);
  - state_from_constrained_weight (latents of a plain weight);
  - load_state_dict of a tempered network (synapse + recurrent layer) from plain weights,
    whose load hook computes the latents of every weight.
At 256 x 256 both versions run in the same process and the ratio loop / kit is printed
(above 1: the kit is faster); the loops take seconds.  At 1024 x 1024 the kit's own times
are printed.  CPU, float32, block height 5.
"""
import math
import statistics
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import torch
from torch import nn
from torch.nn.utils import parametrize

# The latents loop is the plain reference of the parametrization's tests.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import sign_support as ref  # noqa: E402
from qalixsdk.backend.rowblock_sign import RowBlockSignParam  # noqa: E402
from qalixsdk.optim.sign_scheduler.SignTempering import SignTempering  # noqa: E402


# ---------------------------------------------------------------------- literal loops


class LoopParam(nn.Module):
    """The parametrization with block-column loops for the block signs and the latents."""

    def __init__(self, W_init, block_size=5, max_abs=0.9, alpha_init=0.5):
        super().__init__()
        rows, cols = W_init.shape
        self.rows, self.cols, self.block_size, self.max_abs = rows, cols, block_size, max_abs
        self.n_blocks = math.ceil(rows / block_size)
        m = torch.clamp(W_init.abs(), 0.0, max_abs) / max_abs
        self.theta_m = nn.Parameter(ref.inverse_sigmoid(torch.clamp(m, 0.0001, 0.9999)))
        a = torch.zeros(self.n_blocks, cols, dtype=W_init.dtype)
        for g in range(self.n_blocks):
            r0, r1 = g * block_size, min((g + 1) * block_size, rows)
            for c in range(cols):
                a[g, c] = 1.0 if W_init[r0:r1, c].mean() >= 0 else -1.0
        self.a = nn.Parameter(a)
        self.register_buffer("alpha", torch.tensor(float(alpha_init), dtype=W_init.dtype))

    def forward(self, _):
        s = torch.repeat_interleave(torch.tanh(self.alpha * self.a), self.block_size, 0)[: self.rows]
        return s * (self.max_abs * torch.sigmoid(self.theta_m))

    @torch.no_grad()
    def state_from_constrained_weight(self, W, eps=1e-4):
        W = W.detach().to(device=self.theta_m.device, dtype=self.theta_m.dtype)
        theta_m, a = ref.latents_of(W, self.block_size, self.max_abs, self.alpha, eps, block_sum=torch.sum)
        return theta_m, a, self.alpha.detach().clone()


def loop_temper(net):
    """Parametrizes every 2-D weight with LoopParam and installs a plain-weight load hook."""
    names = []
    for name, module in net.named_modules():
        for w in ("weight", "recurrent_weights"):
            if isinstance(getattr(module, w, None), nn.Parameter):
                parametrize.register_parametrization(
                    module, w, LoopParam(getattr(module, w).detach().clone(), max_abs=module.qp.w_max))
                names.append((name, module, w))

    def load_hook(module, state_dict, prefix, *_):
        for name, layer, w in names:
            key = prefix + name + "." + w
            if key in state_dict:
                W = state_dict.pop(key)
                theta, a, alpha = getattr(layer.parametrizations, w)[0].state_from_constrained_weight(W)
                p = prefix + name + ".parametrizations." + w + "."
                state_dict.update({p + "original": W.clone(), p + "0.theta_m": theta, p + "0.a": a,
                                   p + "0.alpha": alpha})

    net.register_load_state_dict_pre_hook(load_hook)
    return net


# ---------------------------------------------------------------------- networks


class Synapse(nn.Module):
    def __init__(self, n_in, n_out):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(n_in, n_out) * 0.3)
        self.qp = SimpleNamespace(w_max=0.9)


class Recurrent(nn.Module):
    def __init__(self, n):
        super().__init__()
        self.recurrent_weights = nn.Parameter(torch.randn(n, n) * 0.3)
        self.qp = SimpleNamespace(w_max=0.9)


class Net(nn.Module):
    def __init__(self, n):
        super().__init__()
        self.fc1 = Synapse(n, n)
        self.rec = Recurrent(n)


def plain_state(n):
    torch.manual_seed(1)
    return Net(n).state_dict()


# ---------------------------------------------------------------------- timing


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def cases(n, loops):
    """(name, kit call, loop call or None) of the three operations at size n x n."""
    torch.manual_seed(0)
    W = torch.randn(n, n) * 0.3
    W2 = torch.randn(n, n) * 0.4
    kit_param = RowBlockSignParam(W)
    state = plain_state(n)
    kit_net = Net(n)
    SignTempering(kit_net, 5)
    if not loops:
        return [("constructor", lambda: RowBlockSignParam(W), None),
                ("state_from_constrained_weight", lambda: kit_param.state_from_constrained_weight(W2), None),
                ("load_state_dict (2 weights)", lambda: kit_net.load_state_dict(state), None)]
    loop_param = LoopParam(W)
    loop_net = loop_temper(Net(n))
    return [
        ("constructor", lambda: RowBlockSignParam(W), lambda: LoopParam(W)),
        ("state_from_constrained_weight", lambda: kit_param.state_from_constrained_weight(W2),
         lambda: loop_param.state_from_constrained_weight(W2)),
        ("load_state_dict (2 weights)", lambda: kit_net.load_state_dict(state),
         lambda: loop_net.load_state_dict(state)),
    ]


def main():
    torch.set_num_threads(1)
    print(f"torch {torch.__version__}, 1 thread, float32, block height 5")
    print("\n256 x 256: literal block-column loops against the kit")
    print(f"{'operation':32s} {'loop (s)':>10s} {'kit (ms)':>10s} {'loop / kit':>12s}")
    for name, kit, loop in cases(256, loops=True):
        t_loop = timed(loop, 2)
        t_kit = timed(kit, 20)
        print(f"{name:32s} {t_loop:10.2f} {t_kit * 1e3:10.2f} {t_loop / t_kit:12.0f}")
    print("\n1024 x 1024: the kit")
    print(f"{'operation':32s} {'kit (ms)':>10s}")
    for name, kit, _ in cases(1024, loops=False):
        print(f"{name:32s} {timed(kit, 10) * 1e3:10.2f}")


if __name__ == "__main__":
    main()

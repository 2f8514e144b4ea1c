"""One training step of the spoken-digit job against the same step written as a plain
PyTorch loop.

The job's network (examples/spoken_digits/train.py, `build_model`: frontend of 13 bands ->
13 feed-forward neurons -> synapse -> 64 recurrent neurons -> synapse -> 120 feed-forward
output neurons, fast-sigmoid surrogates), initialised as the job initialises it
(frontend_rate_init, fluctuation_init) on random features in the range of the job's
features ([0, 6], silence around a word of 30 to 50 steps), B = 256 recordings of
T = 80 steps, after one or two training steps (--warm) on other batches.  One
training step = forward over the T steps, the job's loss (`build_loss()`), backward, the
job's Adam step (`build_optimizer`) and the clamp of the frontend gains.

The plain loop shares the network's parameter tensors and its surrogate objects; per pass
it computes the same effective matrices (Z7v2: fo W; Z7v1: fo W - to W^3) and frontend
transfer, and per step the layers' equations in plain torch operations.  Before timing,
the two must give the same loss, the same gradients and the same parameters after the
Adam step.  Every timed step starts from the same parameters and optimizer state.

Timed in one run at 1 and at 2 torch threads, in interleaved rounds (the order of kit and
plain swapped every round).  Printed: the median ms per step of each and the ratio
plain / kit (above 1: the kit's step is faster).

With the C library's malloc, its thresholds are fixed first (no fresh mapping below 32 MB,
no trimming of the heap): left to adjust themselves, they put a step's largest tensors in
fresh mappings in some processes and not in others, by the history of what was freed, and
the page faults of that (some 5,000 per step, in the kit's step and the plain one alike)
move the times of a run by 10-15 % (--malloc-default leaves them as they are).

    PYTHONPATH=src python bench/bench_job_step.py [--chip z7v2|z7v1] [--reps 15] [--malloc-default]
"""
import argparse
import copy
import ctypes
import ctypes.util
import importlib.util
import statistics
import sys
import time
import warnings
from pathlib import Path

import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

JOB = Path(__file__).resolve().parents[1] / "examples" / "spoken_digits"
B, T, BANDS = 256, 80, 13
THREADS = (1, 2)
# Training steps before the measured one: the rates then lie in a few to 20 %.
WARM = {"z7v2": 2, "z7v1": 1}


def fix_malloc_thresholds():
    """The C library's malloc (glibc) told to serve everything below 32 MB from its heap and
    never to trim it; nothing elsewhere."""
    name = ctypes.util.find_library("c")
    libc = ctypes.CDLL(name) if name else None
    if libc is None or not hasattr(libc, "mallopt"):
        return False
    m_trim_threshold, m_mmap_threshold = -1, -3
    return bool(libc.mallopt(m_mmap_threshold, 32 << 20)) and bool(libc.mallopt(m_trim_threshold, 1 << 30))


def load_job():
    """examples/spoken_digits/train.py as a module (its folder on sys.path, as the job
    puts it there itself for its neighbours)."""
    sys.path.insert(0, str(JOB))
    spec = importlib.util.spec_from_file_location("spoken_digits_train", JOB / "train.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def features(n, generator):
    """Features like the job's: log energies in [0, 6], the quiet part at 0, and a word of
    30 to 50 steps somewhere in the window, silence around it."""
    x = (torch.rand(n, T, BANDS, generator=generator) * 8.0 - 2.0).clamp(0.0, 6.0)
    length = torch.randint(30, 51, (n, 1), generator=generator)
    start = (torch.rand(n, 1, generator=generator) * (T - length + 1)).long()
    steps = torch.arange(T).unsqueeze(0)
    word = (steps >= start) & (steps < start + length)
    return x * word.unsqueeze(-1)


# ------------------------------------------------------------------ plain loop

class PlainLayer:
    """One hardware neuron layer's step in plain torch operations, its constants read from
    the kit's layer (Vleak, thresholds, reset drop, surrogate object)."""

    def __init__(self, layer, chip):
        self.layer, self.chip = layer, chip

    def start(self, batch, like):
        self.mem = torch.zeros(batch, self.layer.n_neurons, dtype=like.dtype)
        self.spk = torch.zeros_like(self.mem)

    def leak(self, mem, vleak, vth):
        a = (-mem) * 0.9
        b = a / vth
        c = 1 - torch.exp(b)
        return vleak * c

    def step(self, x, Q=None):
        L = self.layer
        if Q is not None:
            x = x + self.spk @ Q
        mem = self.mem
        if self.chip == "z7v2":
            new = torch.relu((mem - self.leak(mem, L.Vleak, L._vth)) + x)
            rel = new - L.Vt
            spk = L.spike_grad(rel)
            mem = torch.relu(new - (rel > 0).to(new.dtype) * L.reset_drop)
        else:
            new = torch.relu((mem - self.leak(mem, L.Vleak, L._vth)) + x / L._C)
            rel = new - L._vt
            spk = L.spike_grad(rel)
            mem = new * (1 - spk)
        self.mem, self.spk = mem, spk
        return spk, mem


class PlainDigitNet:
    """The job's network as a plain loop over the same parameter tensors."""

    def __init__(self, net, chip):
        self.net, self.chip = net, chip
        self.layers = [PlainLayer(m, chip) for m in (net.fe_layer, net.hidden, net.out)]

    def transfer(self, w, dsp, frontend=False):
        fo = dsp.fo.to(w.dtype)
        if self.chip == "z7v2":
            return fo * w
        cube = (w * w) * w if frontend else w ** 3  # as the kit forms each
        return fo * w - dsp.to.to(w.dtype) * cube

    def __call__(self, x):
        net = self.net
        gain = self.transfer(net.frontend.weight, net.frontend.dsp, frontend=True)
        q1 = self.transfer(net.syn1.weight, net.syn1.dsp)
        q_rec = self.transfer(net.hidden.recurrent_weights, net.hidden.dsp)
        q2 = self.transfer(net.syn2.weight, net.syn2.dsp)
        fe, hidden, out = self.layers
        for layer in self.layers:
            layer.start(x.shape[0], x)
        # As the job does: only the spikes, which the loss reads, are kept and stacked.
        spikes = [[], [], []]
        for t in range(x.shape[1]):
            s0, _ = fe.step(x[:, t] * gain)
            s1, _ = hidden.step(s0 @ q1, q_rec)
            s2, _ = out.step(s1 @ q2)
            for k, s in enumerate((s0, s1, s2)):
                spikes[k].append(s)
        return [torch.stack(s, 1) for s in spikes], None


# ------------------------------------------------------------------ one training step

def training_step(forward, net, loss_fn, optimizer, x, y):
    out = forward(x)
    spikes = out[0]
    loss = loss_fn(spk_out=spikes[-1], y=y, spikes_list=spikes, model=net)
    optimizer.zero_grad(set_to_none=True)
    loss.total.backward()
    grads = [p.grad.clone() for p in net.parameters()]
    optimizer.step()
    net.clamp_frontend_()
    return loss.total.item(), spikes, grads


class Snapshot:
    """The network's parameters and the optimizer's state, put back before every step."""

    def __init__(self, net, optimizer):
        self.net, self.optimizer = net, optimizer
        self.params = [p.detach().clone() for p in net.parameters()]
        self.state = copy.deepcopy(optimizer.state_dict())

    def restore(self):
        with torch.no_grad():
            for p, v in zip(self.net.parameters(), self.params):
                p.copy_(v)
        self.optimizer.load_state_dict(copy.deepcopy(self.state))


def check_same(net, plain, loss_fn, optimizer, snapshot, x, y):
    results = {}
    for name, forward in (("kit", net), ("plain", plain)):
        snapshot.restore()
        loss, spikes, grads = training_step(forward, net, loss_fn, optimizer, x, y)
        after = [p.detach().clone() for p in net.parameters()]
        results[name] = (loss, spikes, grads, after)
    (kl, ks, kg, ka), (pl, ps, pg, pa) = results["kit"], results["plain"]
    assert abs(kl - pl) <= 1e-4 * abs(pl), (kl, pl)
    for k, p in zip(ks, ps):
        assert torch.equal(k.detach(), p.detach()), "the spikes differ"
    names = [n for n, _ in net.named_parameters()]
    for name, a, b in zip(names, kg, pg):
        assert torch.allclose(a, b, rtol=1e-4, atol=1e-4 * b.abs().max().item()), name
    for name, a, b in zip(names, ka, pa):
        assert torch.allclose(a, b, rtol=1e-5, atol=1e-6), name
    return kl, [float(s.detach().float().mean()) for s in ks]


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chip", choices=("z7v2", "z7v1"), default="z7v2")
    parser.add_argument("--reps", type=int, default=15, help="timed rounds (per thread count)")
    parser.add_argument("--warm", type=int, default=None,
                        help="training steps on other random batches before the measured one "
                             "(default: 2 for z7v2, 1 for z7v1; more silence these random-label "
                             "networks)")
    parser.add_argument("--malloc-default", action="store_true",
                        help="leave malloc's thresholds to adjust themselves (see above)")
    args = parser.parse_args()
    fixed = not args.malloc_default and fix_malloc_thresholds()
    job = load_job()

    torch.manual_seed(0)
    generator = torch.Generator().manual_seed(0)
    net = job.build_model({"chip": args.chip})
    # The job's data-driven initialisation, on random features of the job's range.
    init_x = features(1024, generator)
    init_y = torch.randint(0, job.NUM_CLASSES, (len(init_x),), generator=generator)
    loader = DataLoader(TensorDataset(init_x, init_y), batch_size=B)
    torch.set_num_threads(1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        job.initialise(net, loader)
    plain = PlainDigitNet(net, args.chip)
    loss_fn = job.build_loss()
    optimizer = job.build_optimizer(net, {"lr": 0.12, "frontend_lr": 0.01})
    # A few training steps first, so the rates are those of a network in training (the
    # job's rate penalty pulls them towards its targets).
    for _ in range(WARM[args.chip] if args.warm is None else args.warm):
        training_step(net, net, loss_fn, optimizer, features(B, generator),
                      torch.randint(0, job.NUM_CLASSES, (B,), generator=generator))
    x = features(B, generator)
    y = torch.randint(0, job.NUM_CLASSES, (B,), generator=generator)
    snapshot = Snapshot(net, optimizer)
    loss, rates = check_same(net, plain, loss_fn, optimizer, snapshot, x, y)
    print(f"Spoken-digit training step ({args.chip.upper()}), B={B}, T={T}: loss {loss:.4f}, "
          f"firing rates " + ", ".join(f"{100 * r:.1f} %" for r in rates)
          + f" (frontend, hidden, output); median of {args.reps} rounds"
          + ("; malloc thresholds fixed" if fixed else ""))
    for r in rates:
        if not 0.01 <= r <= 0.3:
            print(f"  note: a layer fires at {100 * r:.1f} %, outside 1-30 %")

    def step(forward):
        snapshot.restore()
        return timed(lambda: training_step(forward, net, loss_fn, optimizer, x, y))

    times = {(n, k): [] for n in THREADS for k in ("kit", "plain")}
    for n in THREADS:  # warm-up at each thread count
        torch.set_num_threads(n)
        step(net), step(plain)
    for r in range(args.reps):
        for n in THREADS:
            torch.set_num_threads(n)
            order = (("kit", net), ("plain", plain)) if r % 2 == 0 else (("plain", plain), ("kit", net))
            for name, forward in order:
                times[(n, name)].append(step(forward))
    for n in THREADS:
        kit, ref = statistics.median(times[(n, "kit")]), statistics.median(times[(n, "plain")])
        print(f"torch threads {n}: kit {kit * 1e3:8.1f} ms   plain PyTorch loop {ref * 1e3:8.1f} ms   "
              f"ratio plain/kit {ref / kit:.2f}")


if __name__ == "__main__":
    main()

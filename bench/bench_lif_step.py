"""The LIF layer's CPU step against the same recurrence written as a plain PyTorch module.

Both run T one-step calls from a zero state (forward) and one backward pass through the
whole sequence, with the same surrogate spike function object.  Two cases:

- "small": the layer alone (FF and RC, learnt decay and thresholds), B = 32, N = 128,
  T = 100, at --threads torch threads;
- "backward": the backward pass alone (the forward untimed) of the feed-forward layer with
  learnt decay and thresholds over T = 100 steps, at B = 32, N = 128 and B = 16, N = 512,
  at --threads torch threads;
- "linear": nn.Linear(512, 512) feeding a feed-forward LIFLayer(512) (subtraction reset),
  B = 16, T = 500, the same Linear module in both, at 1 and at 2 torch threads in
  interleaved rounds of one run: the LIF steps on the Linear's outputs (made beforehand,
  one leaf per step, as a synapse's output would arrive; the backward reaches them), and
  the whole loop with the Linear inside, whose two matrix products per step are most of
  its time.

Printed: median time of each and the ratio plain / kit (above 1: the kit's step is
faster), measured side by side in one run.

    PYTHONPATH=src python bench/bench_lif_step.py [--reps 15] [--threads 1] [--cases small backward linear]
"""
import argparse
import statistics
import time

import torch
from torch import nn

from qalixsdk.layers import net_setup
from qalixsdk.layers.lif import LIFLayer

B, N, T = 32, 128, 100
DT, TAU, THRESHOLD = 1e-3, 0.02, 1.0


class PlainLIF(nn.Module):
    """v' = v * d + x (+ s @ W), s' = spike(v' - th), subtraction reset; state kept."""

    def __init__(self, layer):
        super().__init__()
        self.decay = layer._d_taus
        self.th = layer.thresholds
        self.spike_grad = layer.spike_grad
        self.W = getattr(layer, "recurrent_weights", None)
        self.state = None

    def forward(self, x):
        if self.state is None:
            self.state = (torch.zeros_like(x), torch.zeros_like(x))
        v, s = self.state
        if self.W is not None:
            x = x + s @ self.W
        u = v * self.decay + x
        s = self.spike_grad(u - self.th)
        v = u - s * self.th
        self.state = (v, s)
        return s, v


def run_steps(step, reset, inputs):
    """The layer's steps on the given inputs from a zero state, then one backward pass."""
    reset()
    spikes, mems = [], []
    for x in inputs:
        s, v = step(x)
        spikes.append(s)
        mems.append(v)
    loss = torch.stack(mems, 1).sum() + torch.stack(spikes, 1).sum()
    loss.backward()
    return loss.item()


def run(step, reset, x):
    return run_steps(step, reset, [x[:, t] for t in range(T)])


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(topology, reps):
    torch.manual_seed(0)
    layer = LIFLayer(N, TAU, THRESHOLD, "subtraction", DT, layer_topology=topology,
                     learn_taus=True, learn_thresholds=True)
    if topology == "RC":
        with torch.no_grad():
            layer.recurrent_weights.mul_(0.3)
    net_setup(layer)
    plain = PlainLIF(layer)
    x = (torch.rand(B, T, N) * 0.4).requires_grad_()

    def plain_reset():
        plain.state = None

    kit_loss = run(layer.forward_serial, layer.reset, x)
    plain_loss = run(plain, plain_reset, x)
    assert abs(kit_loss - plain_loss) <= 1e-4 * abs(plain_loss), (kit_loss, plain_loss)

    kit_times, plain_times = [], []
    for _ in range(reps):  # interleaved, so both see the same machine
        kit_times.append(timed(lambda: run(layer.forward_serial, layer.reset, x)))
        plain_times.append(timed(lambda: run(plain, plain_reset, x)))
    kit, ref = statistics.median(kit_times), statistics.median(plain_times)
    print(f"{topology}: kit forward_serial {kit * 1e3:7.2f} ms   plain PyTorch module {ref * 1e3:7.2f} ms   "
          f"ratio plain/kit {ref / kit:.2f}")
    return ref / kit


BACKWARD_SIZES = ((32, 128), (16, 512))


def compare_backward(batch, n, reps):
    """The backward pass alone through T steps of the learnt FF layer: kit and plain."""
    torch.manual_seed(0)
    layer = LIFLayer(n, TAU, THRESHOLD, "subtraction", DT, learn_taus=True, learn_thresholds=True)
    net_setup(layer)
    plain = PlainLIF(layer)
    # One input leaf per step, as a synapse's output would be: the backward pass accumulates
    # into [B, N] gradients, not into slices of one [B, T, N] tensor.
    xs = [(torch.rand(batch, n) * 0.4).requires_grad_() for _ in range(T)]

    def plain_reset():
        plain.state = None

    def forward(step, reset):
        """The loss of T steps from a zero state, ready for its backward."""
        reset()
        spikes, mems = zip(*(step(x) for x in xs))
        return torch.stack(mems).sum() + torch.stack(spikes).sum()

    def backward(step, reset):
        loss = forward(step, reset)
        start = time.perf_counter()
        loss.backward()
        elapsed = time.perf_counter() - start
        for x in xs:
            x.grad = None
        return elapsed

    cases = {"kit": (layer.forward_serial, layer.reset), "plain": (plain, plain_reset)}
    losses = [forward(*cases[name]).item() for name in cases]
    assert abs(losses[0] - losses[1]) <= 1e-4 * abs(losses[1]), losses
    times = {name: [] for name in cases}
    for name in cases:  # warm-up
        backward(*cases[name])
    for r in range(reps):  # interleaved, so both see the same machine
        for name in (("kit", "plain") if r % 2 == 0 else ("plain", "kit")):
            times[name].append(backward(*cases[name]))
    kit, ref = statistics.median(times["kit"]), statistics.median(times["plain"])
    print(f"B={batch} N={n}: kit backward {kit * 1e3:7.2f} ms   plain PyTorch module {ref * 1e3:7.2f} ms   "
          f"ratio plain/kit {ref / kit:.2f}")
    return ref / kit


LIN_B, LIN_N, LIN_T, LIN_THREADS = 16, 512, 500, (1, 2)


def run_linear(linear, step, reset, x):
    """T steps of linear -> layer step from a zero state, then one backward pass."""
    reset()
    spikes, mems = [], []
    for t in range(x.shape[1]):
        s, v = step(linear(x[:, t]))
        spikes.append(s)
        mems.append(v)
    spikes, mems = torch.stack(spikes, 1), torch.stack(mems, 1)
    loss = mems.sum() + spikes.sum()
    loss.backward()
    return loss.item(), spikes.detach()


def compare_linear(reps):
    torch.manual_seed(0)
    linear = nn.Linear(LIN_N, LIN_N)
    layer = LIFLayer(LIN_N, TAU, THRESHOLD, "subtraction", DT)
    net_setup(layer)
    plain = PlainLIF(layer)
    x = torch.rand(LIN_B, LIN_T, LIN_N)  # data: the gradients go to the Linear's parameters
    params = [linear.weight, linear.bias]

    def plain_reset():
        plain.state = None

    def grads():
        out = [None if p.grad is None else p.grad.clone() for p in params]
        for p in params:
            p.grad = None
        return out

    torch.set_num_threads(1)
    kit_loss, kit_spikes = run_linear(linear, layer.forward_serial, layer.reset, x)
    kit_grads = grads()
    plain_loss, plain_spikes = run_linear(linear, plain, plain_reset, x)
    plain_grads = grads()
    assert abs(kit_loss - plain_loss) <= 1e-4 * abs(plain_loss), (kit_loss, plain_loss)
    assert torch.equal(kit_spikes, plain_spikes)
    for a, b in zip(kit_grads, plain_grads):
        assert torch.allclose(a, b, rtol=1e-4, atol=1e-4 * b.abs().max().item())
    print(f"Linear({LIN_N}, {LIN_N}) -> LIFLayer({LIN_N}) FF, forward + backward over T={LIN_T} steps, "
          f"B={LIN_B}, firing rate {100 * kit_spikes.mean().item():.1f} %, median of {reps}")

    with torch.no_grad():
        outputs = [linear(x[:, t]) for t in range(LIN_T)]
    inputs = [o.clone().requires_grad_() for o in outputs]
    assert abs(run_steps(layer.forward_serial, layer.reset, inputs)
               - run_steps(plain, plain_reset, inputs)) <= 1e-4 * abs(kit_loss)

    cases = {"kit": (layer.forward_serial, layer.reset), "plain": (plain, plain_reset)}
    loops = {"LIF steps on the Linear's outputs": lambda step, reset: run_steps(step, reset, inputs),
             "Linear -> LIF loop": lambda step, reset: run_linear(linear, step, reset, x)}
    times = {(loop, n, k): [] for loop in loops for n in LIN_THREADS for k in cases}
    for n in LIN_THREADS:  # warm-up at each thread count
        torch.set_num_threads(n)
        for loop in loops.values():
            for step, reset in cases.values():
                loop(step, reset)
                grads()
    for r in range(reps):  # interleaved, so both see the same machine
        for n in LIN_THREADS:
            torch.set_num_threads(n)
            for loop, fn in loops.items():
                for name in (("kit", "plain") if r % 2 == 0 else ("plain", "kit")):
                    step, reset = cases[name]
                    times[(loop, n, name)].append(timed(lambda: fn(step, reset)))
                    grads()
    for loop in loops:
        print(f"  {loop}:")
        for n in LIN_THREADS:
            kit = statistics.median(times[(loop, n, "kit")])
            ref = statistics.median(times[(loop, n, "plain")])
            print(f"    torch threads {n}: kit forward_serial {kit * 1e3:8.1f} ms   plain PyTorch module "
                  f"{ref * 1e3:8.1f} ms   ratio plain/kit {ref / kit:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=15)
    parser.add_argument("--threads", type=int, default=1,
                        help="torch CPU threads (default 1: the tensors of one step are small)")
    parser.add_argument("--cases", nargs="+", choices=("small", "backward", "linear"),
                        default=["small", "backward", "linear"],
                        help="small: the layer alone at --threads; backward: its backward pass alone "
                             "at --threads; linear: Linear(512) -> LIF(512) at 1 and 2 threads")
    args = parser.parse_args()
    if "small" in args.cases:
        torch.set_num_threads(args.threads)
        print(f"LIF CPU step, forward + backward over T={T} steps, B={B}, N={N}, "
              f"torch threads {torch.get_num_threads()}, median of {args.reps}")
        compare("FF", args.reps)
        compare("RC", args.reps)
    if "backward" in args.cases:
        torch.set_num_threads(args.threads)
        print(f"LIF CPU step, learnt decay and thresholds, FF, the backward pass alone over T={T} steps, "
              f"torch threads {torch.get_num_threads()}, median of {args.reps}")
        for batch, n in BACKWARD_SIZES:
            compare_backward(batch, n, args.reps)
    if "linear" in args.cases:
        compare_linear(args.reps)


if __name__ == "__main__":
    main()

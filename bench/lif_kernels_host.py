"""The LIF kernels on the host build's emulated grid against a plain-PyTorch recurrence of
the same layer (a loop over time steps, autograd for the backward pass), side by side.
Ratios above 1 mean the emulated kernels are slower."""
import time

import torch

from qalixsdk.layers.ext.lif import lif_kernels_host as K


def best(fn, repeat=5):
    fn()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def torch_lif(x, A, th, Q, grad):
    x = x.clone().requires_grad_()
    B, T, N = x.shape
    h = x.new_zeros(B, N)
    s = x.new_zeros(B, N)
    hs, ss = [], []
    for t in range(T):
        v = A * h + x[:, t] + (s @ Q if Q is not None else 0)
        s_new = (v > th).float()
        sg = 1.0 / (1.0 + 5.0 * (v - th).abs()) ** 2
        s = s_new + (v - th) * sg - ((v - th) * sg).detach()  # surrogate-gradient spike
        h = v - s * th
        hs.append(h)
        ss.append(s)
    if grad:
        (torch.stack(hs, 1).sum() + torch.stack(ss, 1).sum()).backward()


def main():
    torch.set_num_threads(1)
    print(f"{'case':28} {'kernels ms':>11} {'torch ms':>9} {'ratio':>6}")
    for rc in (False, True):
        for B, T, N in ((16, 100, 32), (16, 100, 90)):
            g = torch.Generator().manual_seed(0)
            x = torch.randn(B, T, N, generator=g) * 0.5
            A, th = torch.full((N,), 0.9), torch.ones(N)
            Q = torch.randn(N, N, generator=g) * 0.1 if rc else None
            ones = torch.ones_like(x)
            if rc:
                fwd = lambda: K.forward_rc_binding(x, A, th, Q, 256)
                h, y = fwd()
                bwd = lambda: K.backward_rc_binding(x, A, th, Q, h, y, ones, ones, 0, 5.0, False, 256)
            else:
                fwd = lambda: K.forward_ff_binding(x, A, th, 256)
                h, y = fwd()
                bwd = lambda: K.backward_ff_binding(x, A, th, h, y, ones, ones, 0, 5.0, False, 256)
            name = f"{'RC' if rc else 'FF'} B={B} T={T} N={N}"
            k_f, t_f = best(fwd), best(lambda: torch_lif(x, A, th, Q, False))
            k_b = best(lambda: (fwd(), bwd()))
            t_b = best(lambda: torch_lif(x, A, th, Q, True))
            print(f"{name + ' forward':28} {k_f * 1e3:11.2f} {t_f * 1e3:9.2f} {k_f / t_f:6.2f}")
            print(f"{name + ' fwd+bwd':28} {k_b * 1e3:11.2f} {t_b * 1e3:9.2f} {k_b / t_b:6.2f}")


if __name__ == "__main__":
    main()

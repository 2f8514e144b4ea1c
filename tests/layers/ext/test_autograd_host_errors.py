"""The extensions' own errors reach the caller of apply() unchanged: the wrappers convert
no tensor and leave every tensor and limit check to the extension."""
import pytest
import torch

from host_support import host_build_fixture, la, z7, z8

host_builds = host_build_fixture("lif", "z7", "z8")


def rc_call(fn_name, n, threads, dtype=torch.float32):
    x = torch.zeros(2, 3, n, dtype=dtype)
    vec = torch.full((n,), 0.5)
    Q = torch.zeros(n, n)
    if fn_name == "lif":
        return la.LIFGradRC.apply(x, vec, vec, Q, 0, 1.0, True, threads)
    if fn_name == "z7":
        return z7.AGradRC.apply(x, vec, 0, 1.0, True, threads, Q)
    if fn_name == "z8":
        return z8.AGradRC.apply(x, vec, vec, 0, 1.0, True, threads, Q)
    if fn_name == "z7pl":
        return z7.AGradRCPL.apply(x, vec, Q, torch.zeros(n), torch.zeros(n, 6),
                                  torch.linspace(-6, 6, 6), 1.0, True, threads)
    raise AssertionError(fn_name)


MULTIPLE = {"lif": "threads must be multiple of 32", "z7": "threads must be multiple of 32",
            "z8": "threads must be a multiple of 32",
            "z7pl": "threads must be multiple of warp/wave size"}
COVER = "threads must cover at least ceil(N/32)*32 threads"


@pytest.mark.parametrize("fn_name", ["lif", "z7", "z8"])
@pytest.mark.parametrize("n, threads, message", [
    (90, 256, None), (90, 96, None), (91, 256, "RC90 block kernel requires N <= 90"),
    (70, 64, COVER), (10, 48, "multiple")])
def test_recurrent_limits(fn_name, n, threads, message):
    if message is None:
        h, y = rc_call(fn_name, n, threads)
        assert h.shape == y.shape == (2, 3, n)
        return
    with pytest.raises(RuntimeError) as info:
        rc_call(fn_name, n, threads)
    assert str(info.value).splitlines()[0] == (MULTIPLE[fn_name] if message == "multiple"
                                               else message)


@pytest.mark.parametrize("n, threads, message", [
    (32, 32, None), (33, 64, "RC wave kernel requires N <= warp/wave size"),
    (10, 48, MULTIPLE["z7pl"])])
def test_recurrent_pl_limits(n, threads, message):
    if message is None:
        assert rc_call("z7pl", n, threads)[2].shape == (2, 3, n)
        return
    with pytest.raises(RuntimeError) as info:
        rc_call("z7pl", n, threads)
    assert str(info.value).splitlines()[0] == message


@pytest.mark.parametrize("fn_name, message", [
    ("lif", "All tensors must be float32"),
    ("z7", "dtype check failed (forward_rc_binding): expected Float got Double"),
    ("z8", "dtype check failed (forward_rc_binding): expected Float got Double")])
def test_inputs_are_not_converted(fn_name, message):
    with pytest.raises(RuntimeError) as info:
        rc_call(fn_name, 4, 256, dtype=torch.float64)
    assert str(info.value).splitlines()[0] == message


def test_non_tensor_input_fails_in_the_extension_conversion():
    with pytest.raises(TypeError):
        z8.AGradFF.apply([[[0.0]]], torch.zeros(1), torch.zeros(1), 0, 1.0, True, 256)


@pytest.mark.parametrize("value", ["yes", [1]], ids=["str", "list"])
def test_z7_detach_reset_refused_by_the_extension_in_backward(value):
    x = torch.rand(2, 3, 4, requires_grad=True)
    h, y = z7.AGradFF.apply(x, torch.full((4,), 0.02), 0, 1.0, value, 256)
    with pytest.raises(TypeError):
        h.sum().backward()

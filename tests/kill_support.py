"""Writers killed mid-write, for the tests of files written whole or not at all."""
import multiprocessing
import os
import random
import signal
import time


def kill_repeatedly(writer, args, times, max_delay, seed, start_timeout):
    """Runs `writer(*args, started)` in a forked child `times` times; once the child has set
    `started` (it has written at least once), kills it with SIGKILL after a random delay below
    `max_delay` seconds (seeded by `seed`).  Yields after each kill, so the caller can check
    the file the child left."""
    ctx = multiprocessing.get_context("fork")
    rng = random.Random(seed)
    for _ in range(times):
        started = ctx.Event()
        child = ctx.Process(target=writer, args=(*args, started))
        child.start()
        assert started.wait(start_timeout)
        time.sleep(rng.uniform(0, max_delay))
        os.kill(child.pid, signal.SIGKILL)
        child.join()
        assert child.exitcode == -signal.SIGKILL
        yield

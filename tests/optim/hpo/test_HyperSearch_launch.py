"""The flat parameter space, the trial function's state and the launch of a search, against
recording fakes of Ray's runtime and Tune's classes."""
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
from ray import tune

from hpo_support import HS


def test_empty_search_space(search):
    assert search._build_param_space("/data") == {"data.dataset_path": "/data"}


def test_space_order_and_precedence(search):
    space_obj = tune.choice([1, 2])
    search.bind_model_param("hidden", space_obj)
    search._model_space[3] = "int key"  # keys of any kind are written as text
    search.bind_optimizer_param("lr", 1e-3).bind_scheduler_param("gamma", 0.9)
    search.bind_trainer_param("epochs", tune.randint(1, 9)).bind_trainer_param("device", "cpu")
    search.bind_data_param("dataset_path", "/bound").bind_data_param("batch_size", 8)
    search.bind_qalix_scheduler_param("surrogate", {"policy": "linear"})
    search.bind_early_stop_param("patience", 3)
    search.bind_loss_param("main", "weight", space_obj).bind_loss_param("aux", "w.scale", 0.5)
    search.bind_metric_param("acc", "k", 2)
    search.set_fixed_params(**{"trainer.epochs": 30, "x.y": 1})
    before = {k: dict(v) for k, v in vars(search).items() if isinstance(v, dict)}

    space = search._build_param_space("/run")
    assert list(space.items()) == [
        ("model.hidden", space_obj), ("model.3", "int key"), ("optim.lr", 1e-3),
        ("sched.gamma", 0.9), ("trainer.epochs", 30), ("trainer.device", "cpu"),
        ("data.dataset_path", "/run"), ("data.batch_size", 8),
        ("qalix.surrogate", {"policy": "linear"}), ("early_stop.patience", 3),
        ("loss.main.weight", space_obj), ("loss.aux.w.scale", 0.5), ("metric.acc.k", 2),
        ("x.y", 1)]
    assert space["model.hidden"] is space_obj and space["qalix.surrogate"] is search._qalix_space["surrogate"]
    assert {k: dict(v) for k, v in vars(search).items() if isinstance(v, dict)} == before
    assert search._build_param_space("/run") is not search._build_param_space("/run")

    search.set_fixed_params(**{"data.dataset_path": "/fixed"})
    assert search._build_param_space("/run")["data.dataset_path"] == "/fixed"


def test_keys_that_render_alike_collapse(search):
    search._model_space[1] = "A"
    search._model_space["1"] = "B"
    assert search._build_param_space("p") == {"model.1": "B", "data.dataset_path": "p"}


@pytest.mark.parametrize("attr, value, error", [
    ("_model_space", [], TypeError), ("_loss_spaces", None, AttributeError),
    ("_fixed", None, AttributeError)])
def test_space_from_a_broken_namespace(search, attr, value, error):
    setattr(search, attr, value)
    with pytest.raises(error):
        search._build_param_space("p")


# ---------------------------------------------------------------- recording fakes


class Recorder:
    """Fakes of ray and ray.tune that record every call in order."""

    def __init__(self, initialized=False, results=None, fit_error=None):
        self.calls = []
        self.initialized = initialized
        self.results = results if results is not None else Grid([])
        self.fit_error = fit_error
        self.fit_hook = None  # stands for what happens while the search runs
        rec = self

        def record(name, result=None):
            def call(*args, **kwargs):
                rec.calls.append((name, args, kwargs))
                return result(*args, **kwargs) if result else SimpleNamespace(kind=name, args=args, kwargs=kwargs)
            return call

        class Tuner:
            def __init__(self, *args, **kwargs):
                rec.calls.append(("Tuner", args, kwargs))

            def fit(self):
                rec.calls.append(("fit", (), {}))
                rec.results_at_fit = rec.search._results
                if rec.fit_error:
                    raise rec.fit_error
                if rec.fit_hook:
                    return rec.fit_hook()
                return rec.results

        self.ray = SimpleNamespace(is_initialized=lambda: self.initialized, init=record("ray.init"),
                                   cluster_resources=lambda: {"CPU": 8.0})
        self.tune = SimpleNamespace(with_parameters=record("with_parameters"),
                                    with_resources=record("with_resources"),
                                    TuneConfig=record("TuneConfig"), RunConfig=record("RunConfig"),
                                    Tuner=Tuner)
        self.scheduler = record("scheduler_from_cfg", lambda cfg, space: SimpleNamespace(kind="built", cfg=cfg))

    def names(self):
        return [c[0] for c in self.calls]

    def get(self, name):
        (call,) = [c for c in self.calls if c[0] == name]
        return call


class Grid:
    def __init__(self, errors, n=None):
        self.errors = list(errors)
        self.n = len(self.errors) if n is None else n

    def __len__(self):
        return self.n


def _run_hpo_trial(config, hpo_state):
    """Stands for the trial runner."""


@pytest.fixture
def fakes(monkeypatch, search):
    rec = Recorder()
    rec.search = search
    monkeypatch.setattr(HS, "ray", rec.ray)
    monkeypatch.setattr(HS, "tune", rec.tune)
    monkeypatch.setattr(HS, "_build_tune_scheduler_from_cfg", rec.scheduler)
    monkeypatch.setattr(HS, "_run_hpo_trial", _run_hpo_trial, raising=False)
    search.set_memory_guard(enabled=False)
    return rec


def test_run_hands_everything_to_tune_with_the_exact_keywords(search, fakes):
    search.bind_model_param("hidden", 8).set_fixed_params(**{"trainer.epochs": 4})
    search.set_resources(1, 0.5).set_num_samples(3).set_max_concurrent_trials(2)
    search.set_tune_scheduler_config("fifo")
    search.experiment_name, search.storage_path = "exp", "/tmp/results"

    grid = fakes.results = Grid([], n=3)
    assert search.run("/data") is grid and search._results is grid
    assert fakes.results_at_fit is None  # stored only once fit() has returned
    assert fakes.names() == ["ray.init", "scheduler_from_cfg", "with_parameters", "with_resources",
                             "TuneConfig", "RunConfig", "Tuner", "fit"]
    space = {"model.hidden": 8, "data.dataset_path": "/data", "trainer.epochs": 4}
    assert fakes.get("ray.init")[1:] == ((), {})
    assert fakes.get("scheduler_from_cfg")[1] == ("fifo", space)

    _, args, kwargs = fakes.get("with_parameters")
    assert args == (_run_hpo_trial,) and list(kwargs) == ["hpo_state"]
    state = kwargs["hpo_state"]
    assert list(state) == ["model_builder", "dataset_builder", "train_fn", "loss_builders",
                           "metric_builders", "optimizer_builder", "scheduler_builder", "metric", "mode"]
    assert all(state[k] is getattr(search, k) for k in state)

    _, args, kwargs = fakes.get("with_resources")
    assert args[0].kind == "with_parameters" and kwargs == {"resources": {"cpu": 1, "gpu": 0.5}}
    assert kwargs["resources"] is search._resources
    _, args, kwargs = fakes.get("TuneConfig")
    assert args == () and list(kwargs) == ["metric", "mode", "scheduler", "num_samples",
                                           "max_concurrent_trials"]
    assert (kwargs["metric"], kwargs["mode"], kwargs["num_samples"], kwargs["max_concurrent_trials"]) == \
        ("val_loss", "min", 3, 2)
    assert kwargs["scheduler"].kind == "built" and kwargs["scheduler"].cfg == "fifo"
    _, args, kwargs = fakes.get("RunConfig")
    assert args == () and list(kwargs.items())[:2] == [("name", "exp"), ("storage_path", "/tmp/results")]
    # the watch that ends a search whose scheduler keeps trials paused for ever
    assert list(kwargs)[2:] == ["stop", "callbacks"] and kwargs["callbacks"] == [kwargs["stop"]]
    assert type(kwargs["stop"]) is HS._PausedTrialWatch
    _, args, kwargs = fakes.get("Tuner")
    assert args[0].kind == "with_resources" and list(kwargs) == ["tune_config", "run_config", "param_space"]
    assert kwargs["tune_config"].kind == "TuneConfig" and kwargs["run_config"].kind == "RunConfig"
    assert kwargs["param_space"] == space and list(kwargs["param_space"]) == list(space)


def test_run_uses_a_runtime_that_is_up_and_a_set_scheduler(search, fakes):
    fakes.initialized = True
    ready = SimpleNamespace(on_trial_add=None)
    search.set_tune_scheduler_config({"name": "no such scheduler"}).set_tune_scheduler(ready)
    search.run("/data")
    assert "ray.init" not in fakes.names() and "scheduler_from_cfg" not in fakes.names()
    assert fakes.get("TuneConfig")[2]["scheduler"] is ready
    assert fakes.get("TuneConfig")[2]["max_concurrent_trials"] is None


def test_run_checks_the_path_before_touching_ray(search, fakes):
    for bad in (Path("/data"), None):
        with pytest.raises(TypeError, match="Argument 'dataset_path' has incorrect type"):
            search.run(bad)
    assert fakes.calls == []


def test_a_guard_refusal_builds_no_scheduler_and_no_tuner(search, fakes, monkeypatch, capsys):
    monkeypatch.setattr(HS, "_get_available_ram_bytes", lambda: 1024)
    search.set_memory_guard()
    with pytest.raises(RuntimeError, match=r"^\[HyperSearch\]\[memory\] Estimated single-trial RAM usage"):
        search.run("/no/such/dataset")
    assert fakes.names() == ["ray.init"]
    assert search._results is None and capsys.readouterr().out == ""


def test_a_failing_fit_keeps_the_previous_results(search, fakes):
    search._results = previous = Grid([])
    fakes.fit_error = KeyError("boom")
    with pytest.raises(KeyError, match="boom"):
        search.run("/data")
    assert search._results is previous


def test_run_warns_when_some_trials_failed(search, fakes):
    first = ValueError("bad lr")
    fakes.results = Grid([first, RuntimeError("x")], n=5)
    with pytest.warns(UserWarning) as record:
        assert search.run("/data") is fakes.results
    (w,) = record
    assert str(w.message) == "2 of 5 trials failed; the first error: ValueError: bad lr"
    assert w.filename == __file__


def test_run_raises_when_every_trial_failed(search, fakes):
    first = ValueError("CUDA is not available")
    fakes.results = Grid([first, ValueError("again")])
    with pytest.raises(RuntimeError) as info:
        search.run("/data")
    assert str(info.value) == "All 2 trials failed; the first error: ValueError: CUDA is not available"
    assert info.value.__cause__ is first
    assert search._results is fakes.results  # the grid is kept for inspection


def test_the_guard_cap_reaches_tune(search, fakes, monkeypatch, capsys):
    fakes.initialized = True
    monkeypatch.setattr(HS, "_get_available_ram_bytes", lambda: 2 * 2**30)
    search._estimate_dataset_size_bytes = lambda path, cfg: 0
    search.set_memory_guard()
    search.run("/data")  # 8 CPUs allow 4 trials, 1.6 GiB hold 3 trials of 512 MiB
    assert fakes.get("TuneConfig")[2]["max_concurrent_trials"] == 3
    assert "Auto-capping max concurrent trials to 3" in capsys.readouterr().out


@pytest.mark.parametrize("text, plain", [
    ("\x1b[36mray::ImplicitFunc.train()\x1b[39m (pid=1, ip=1.2.3.4)\nbad lr",
     "ray::ImplicitFunc.train() (pid=1, ip=1.2.3.4)\nbad lr"),
    ("\x1b[1;31mred\x1b[0m and \x1b[2Kcleared\x1b7 kept", "red and cleared kept"),
    ("no codes", "no codes"),
])
def test_failure_messages_carry_no_terminal_codes(search, fakes, text, plain):
    fakes.results = Grid([ValueError(text)], n=2)
    with pytest.warns(UserWarning) as record:
        search.run("/data")
    assert str(record[0].message) == "1 of 2 trials failed; the first error: ValueError: " + plain
    fakes.results = Grid([ValueError(text)])
    with pytest.raises(RuntimeError) as info:
        search.run("/data")
    assert str(info.value) == "All 1 trials failed; the first error: ValueError: " + plain


@pytest.mark.parametrize("stopped, message", [
    (["a"], "The trial scheduler kept 1 paused trial waiting with no trial left to run; the search stopped it."),
    (["a", "b"], "The trial scheduler kept 2 paused trials waiting with no trial left to run; the search stopped "
                 "them."),
])
def test_run_warns_when_the_watch_stopped_paused_trials(search, fakes, monkeypatch, stopped, message):
    def fit_that_stalls():
        fakes.get("RunConfig")[2]["stop"].stopped_trials = list(stopped)
        return fakes.results
    fakes.results = Grid([RuntimeError("planned")], n=3)
    fakes.fit_hook = fit_that_stalls
    with pytest.warns(UserWarning) as record:
        search.run("/data")
    assert [str(w.message) for w in record] == [
        "1 of 3 trials failed; the first error: RuntimeError: planned", message]
    assert all(w.filename == __file__ for w in record)


def trials(*statuses):
    return [SimpleNamespace(trial_id="t%d" % i, status=s) for i, s in enumerate(statuses)]


@pytest.mark.parametrize("steps, stops_after", [
    ([trials("PAUSED", "ERROR")] * 3, 3),
    ([trials("PAUSED", "TERMINATED", "PAUSED")] * 4, 3),
    # a trial that runs or waits to start resets the count
    ([trials("PAUSED", "ERROR"), trials("PAUSED", "ERROR"), trials("PAUSED", "PENDING")] + [trials("PAUSED")] * 3, 6),
    ([trials("PAUSED", "RUNNING")] * 5, None),
    ([trials("TERMINATED", "ERROR")] * 5, None),  # nothing paused: the search ends by itself
])
def test_the_watch_stops_a_search_that_stands_still(steps, stops_after):
    watch = HS._PausedTrialWatch(grace_steps=3, grace_seconds=0.0)
    assert isinstance(watch, tune.Callback) and isinstance(watch, tune.Stopper)
    decisions = []
    for i, step in enumerate(steps):
        watch.on_step_end(iteration=i, trials=step)
        decisions.append(watch.stop_all())
    assert decisions == [stops_after is not None and i + 1 >= stops_after for i in range(len(steps))]
    assert watch("t0", {"epoch": 1}) is False
    if stops_after:
        assert watch.stopped_trials == [t.trial_id for t in steps[stops_after - 1] if t.status == "PAUSED"]


def test_the_watch_waits_its_grace_time():
    watch = HS._PausedTrialWatch(grace_steps=1, grace_seconds=0.3)
    watch.on_step_end(iteration=0, trials=trials("PAUSED"))
    assert not watch.stop_all()
    time.sleep(0.35)
    watch.on_step_end(iteration=1, trials=trials("PAUSED"))
    assert watch.stop_all() and watch.stopped_trials == ["t0"]

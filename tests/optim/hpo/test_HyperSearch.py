"""The search module's layout and the search object's configuration methods."""
import inspect
import os
import pickle
import subprocess
import sys

import pytest

from hpo_support import HS

IMPORTED = ["torch", "os", "math", "ray", "tune", "ASHAScheduler", "FIFOScheduler",
            "HyperBandScheduler", "MedianStoppingRule", "dataclass", "Callable", "Any",
            "Optional", "_prefix_dict", "_extract_namespace", "init_layer_stats",
            "update_layer_stats", "finalize_layer_stats"]
DEFINED = ["_bytes_to_human", "_safe_path_size", "_dir_size_bytes", "_get_available_ram_bytes",
           "_is_tune_search_space", "_reset_model_state", "_extract_xy_from_batch",
           "_validate_model_contract", "_row_block_sign_coherence_pct",
           "_collect_sign_topology_metrics", "_default_optimizer_builder",
           "_default_scheduler_builder", "_build_surrogate_scheduler", "_build_sign_annealer",
           "_build_tune_scheduler_from_cfg", "_run_hpo_trial", "TrialContext", "HyperSearch",
           "_PausedTrialWatch", "train_one_trial"]


def test_module_imports_then_defines_in_order():
    names = [k for k in vars(HS) if not k.startswith("__")]
    assert names[:len(IMPORTED)] == IMPORTED
    defined = names[len(IMPORTED):]
    # The search half is here; the trial half fills in its names at their places.
    assert defined == [n for n in DEFINED if n in defined]
    assert {"HyperSearch", "_build_tune_scheduler_from_cfg", "_validate_model_contract"} <= set(defined)
    import ray.tune.schedulers as schedulers
    from ray import tune
    assert HS.tune is tune and HS.ASHAScheduler is schedulers.ASHAScheduler
    namespaces = sys.modules["qalixsdk.optim.hpo._config_namespaces"]
    assert (HS._prefix_dict, HS._extract_namespace) == (namespaces._prefix_dict, namespaces._extract_namespace)
    from qalixsdk.optim.hpo import _metrics
    assert HS.finalize_layer_stats is _metrics.finalize_layer_stats
    assert HS.HyperSearch.__bases__ == (object,)


def test_the_tests_import_the_compiled_namespace_helpers():
    """Without the compiled _config_namespaces the search module, and so every search test,
    fails to import: no stand-in is put in its place."""
    namespaces = sys.modules["qalixsdk.optim.hpo._config_namespaces"]
    assert namespaces.__file__.endswith(".so")
    here = os.path.dirname(os.path.abspath(__file__))
    code = (
        "import importlib.abc, sys\n"
        "class Missing(importlib.abc.MetaPathFinder):\n"
        "    def find_spec(self, name, path, target=None):\n"
        "        if name == 'qalixsdk.optim.hpo._config_namespaces':\n"
        "            raise ModuleNotFoundError('No module named ' + repr(name), name=name)\n"
        "sys.meta_path.insert(0, Missing())\n"
        "sys.path.insert(0, %r)\n"
        "try:\n"
        "    import hpo_support\n"
        "except ImportError as e:\n"
        "    while e.__cause__ is not None:\n"
        "        e = e.__cause__\n"
        "    print('missing', e.name)\n"
        "else:\n"
        "    print('imported')\n" % here)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, RAY_USAGE_STATS_ENABLED="0"))
    assert out.stdout.strip() == "missing qalixsdk.optim.hpo._config_namespaces", out.stderr


def test_constructor_defaults(search, tmp_path, monkeypatch):
    assert (search.metric, search.mode, search.experiment_name) == ("val_loss", "min", "hpo_experiment")
    assert search.storage_path == os.path.abspath("./ray_results")
    assert search.loss_builders == {} and search.metric_builders == {}
    assert search._resources == {"cpu": 2, "gpu": 0} and type(search._resources["gpu"]) is int
    assert search._num_samples == 10
    for name in ("_scheduler", "_tune_scheduler_cfg", "_max_concurrent_trials", "_results",
                 "_last_memory_report", "optimizer_builder", "scheduler_builder"):
        assert getattr(search, name) is None
    assert (search._memory_guard_enabled, search._memory_guard_strict, search._memory_safety_fraction,
            search._dataset_memory_multiplier, search._min_trial_memory_bytes) == (True, True, 0.8, 1.25, 536870912)
    assert search.memory_report() is None
    assert list(vars(search))[:11] == ["model_builder", "dataset_builder", "train_fn", "loss_builders",
                                       "metric_builders", "optimizer_builder", "scheduler_builder",
                                       "metric", "mode", "experiment_name", "storage_path"]
    # A relative storage path is made absolute once, at construction.
    monkeypatch.chdir(tmp_path)
    s = HS.HyperSearch(dict, tuple, len, storage_path="runs")
    monkeypatch.chdir("/")
    assert s.storage_path == str(tmp_path / "runs")


def test_constructor_keeps_builder_dicts_by_identity():
    losses = {"main": dict}
    s = HS.HyperSearch(dict, tuple, len, losses, {}, metric="acc", mode="max")
    assert s.loss_builders is losses
    assert s.metric_builders == {} and s.metric_builders is not HS.HyperSearch(dict, tuple, len).metric_builders
    assert (s.metric, s.mode) == ("acc", "max")


def test_signatures_carry_annotations():
    sig = inspect.signature(HS.HyperSearch)
    assert list(sig.parameters)[:3] == ["model_builder", "dataset_builder", "train_fn"]
    assert sig.parameters["metric"].annotation is str and sig.parameters["metric"].default == "val_loss"
    assert str(inspect.signature(HS.HyperSearch.set_resources)) == \
        "(self, cpu: int = 2, gpu: float = 0.0) -> 'HyperSearch'"
    assert str(inspect.signature(HS.HyperSearch.set_fixed_params)) == "(self, **kwargs) -> 'HyperSearch'"
    assert str(inspect.signature(HS.HyperSearch._estimate_dataset_size_bytes)) == \
        "(self, dataset_path: str, data_cfg: dict) -> int"
    assert pickle.loads(pickle.dumps(HS._build_tune_scheduler_from_cfg)) is HS._build_tune_scheduler_from_cfg
    assert pickle.loads(pickle.dumps(HS.HyperSearch.run)) is HS.HyperSearch.run


class Text(str):
    pass


SUBCLASS = ". Subclasses of built-in types are refused."


@pytest.mark.parametrize("call, message", [
    (lambda s: s.set_num_samples(True), "Argument 'n' has incorrect type (expected int, got bool)" + SUBCLASS),
    (lambda s: s.set_num_samples(5.0), "Argument 'n' has incorrect type (expected int, got float)"),
    (lambda s: s.set_max_concurrent_trials(None), "Argument 'n' has incorrect type (expected int, got NoneType)"),
    (lambda s: s.set_resources(cpu=2.0), "Argument 'cpu' has incorrect type (expected int, got float)"),
    (lambda s: s.set_resources(cpu=True), "Argument 'cpu' has incorrect type (expected int, got bool)" + SUBCLASS),
    (lambda s: s.bind_model_param(3, None), "Argument 'name' has incorrect type (expected str, got int)"),
    (lambda s: s.bind_data_param(Text("x"), 1), "Argument 'name' has incorrect type (expected str, got Text)" + SUBCLASS),
    (lambda s: s.bind_loss_param("main", 1, 1), "Argument 'param_name' has incorrect type (expected str, got int)"),
    (lambda s: s.bind_metric_param(None, 1, 1), "Argument 'metric_name' has incorrect type (expected str, got NoneType)"),
    (lambda s: s.set_memory_guard(min_trial_memory_bytes=512.0),
     "Argument 'min_trial_memory_bytes' has incorrect type (expected int, got float)"),
    (lambda s: s.run(None), "Argument 'dataset_path' has incorrect type (expected str, got NoneType)"),
    (lambda s: s._build_param_space(Text("p")), "Argument 'dataset_path' has incorrect type (expected str, got Text)" + SUBCLASS),
    # float arguments are converted first, before the exact checks
    (lambda s: s.set_resources(cpu="x", gpu="y"), "HyperSearch.set_resources() argument 'gpu' must be a real number, not str"),
    (lambda s: s.set_memory_guard(safety_fraction="0.5", min_trial_memory_bytes=None),
     "HyperSearch.set_memory_guard() argument 'safety_fraction' must be a real number, not str"),
    # the interpreter's own binding errors
    (lambda s: s.set_fixed_params({"a": 1}), "HyperSearch.set_fixed_params() takes 1 positional argument but 2 were given"),
    (lambda s: s.set_num_samples(), "HyperSearch.set_num_samples() missing 1 required positional argument: 'n'"),
    (lambda s: s.set_tune_scheduler_config(), "HyperSearch.set_tune_scheduler_config() missing 1 required positional argument: 'scheduler_cfg'"),
])
def test_argument_checks(search, call, message):
    before = dict(vars(search))
    with pytest.raises(TypeError) as info:
        call(search)
    assert str(info.value) == message
    assert vars(search) == before


@pytest.mark.parametrize("kwargs, message", [
    ({"loss_builders": [], "metric": None}, "Argument 'loss_builders' has incorrect type (expected dict, got list)"),
    ({"metric_builders": 1}, "Argument 'metric_builders' has incorrect type (expected dict, got int)"),
    ({"metric": None}, "Argument 'metric' has incorrect type (expected str, got NoneType)"),
    ({"mode": Text("max")}, "Argument 'mode' has incorrect type (expected str, got Text)" + SUBCLASS),
    ({"experiment_name": b"x"}, "Argument 'experiment_name' has incorrect type (expected str, got bytes)"),
    ({"storage_path": None, "mode": 1}, "Argument 'mode' has incorrect type (expected str, got int)"),
])
def test_constructor_argument_checks(kwargs, message):
    with pytest.raises(TypeError) as info:
        HS.HyperSearch(dict, tuple, len, **kwargs)
    assert str(info.value) == message


def test_optional_arguments_admit_none():
    s = HS.HyperSearch(dict, tuple, len, loss_builders=None, metric_builders=None,
                       optimizer_builder=None, scheduler_builder=None)
    assert s.loss_builders == {} and s.optimizer_builder is None
    with pytest.raises(TypeError, match=r"missing 3 required positional arguments: "
                                        r"'model_builder', 'dataset_builder', and 'train_fn'"):
        HS.HyperSearch()


def test_configuration_chains_to_the_same_object(search):
    same = (search.bind_model_param("hidden", 64).bind_optimizer_param("lr", 1e-3)
            .bind_scheduler_param("gamma", 0.9).bind_trainer_param("epochs", 3)
            .bind_data_param("batch_size", 8).bind_qalix_scheduler_param("surrogate", {})
            .bind_early_stop_param("patience", 2).bind_loss_param("main", "w", 1.0)
            .bind_metric_param("acc", "k", 1).set_fixed_params(**{"trainer.device": "cpu"})
            .set_resources(1, 0.0).set_num_samples(2).set_max_concurrent_trials(1)
            .set_tune_scheduler(None).set_scheduler().set_tune_scheduler_config("fifo")
            .set_memory_guard())
    assert same is search
    assert search._model_space == {"hidden": 64} and search._optim_space == {"lr": 1e-3}
    assert search._sched_space == {"gamma": 0.9} and search._trainer_space == {"epochs": 3}
    assert search._data_space == {"batch_size": 8} and search._qalix_space == {"surrogate": {}}
    assert search._early_stop_space == {"patience": 2}


@pytest.mark.parametrize("bind, spaces", [("bind_loss_param", "_loss_spaces"),
                                          ("bind_metric_param", "_metric_spaces")])
def test_nested_binds_keep_order_and_replace_in_place(search, bind, spaces):
    space = object()
    getattr(search, bind)("main", "a", 1)
    getattr(search, bind)("aux", "x", None)
    getattr(search, bind)("main", "b", space)
    getattr(search, bind)("main", "a", 3)
    got = getattr(search, spaces)
    assert list(got) == ["main", "aux"]
    assert list(got["main"].items()) == [("a", 3), ("b", space)] and got["main"]["b"] is space


@pytest.mark.parametrize("bind, kind", [("bind_loss_param", "Loss"), ("bind_metric_param", "Metric")])
def test_nested_bind_refuses_a_dotted_name(search, bind, kind):
    # "loss.a.b.w" would reach the trial as parameter "b.w" of a loss "a".
    with pytest.raises(ValueError) as info:
        getattr(search, bind)("a.b", "w", 1)
    assert str(info.value) == f"{kind} name must not contain '.', got 'a.b'."
    assert search._loss_spaces == {} and search._metric_spaces == {}
    getattr(search, bind)("a", "w.scale", 1)  # a dotted parameter name is fine


def test_plain_bind_replaces_in_place_and_keeps_the_object(search):
    space = [1, 2]
    search.bind_model_param("a", 1).bind_model_param("b", space).bind_model_param("a", None)
    assert list(search._model_space.items()) == [("a", None), ("b", space)]
    assert search._model_space["b"] is space


def test_fixed_params(search):
    assert search.set_fixed_params() is search and search._fixed == {}
    search.set_fixed_params(**{"trainer.epochs": 30, "data.x": 1})
    search.set_fixed_params(**{"trainer.epochs": 40, "model.y": 2})
    assert list(search._fixed.items()) == [("trainer.epochs", 40), ("data.x", 1), ("model.y", 2)]


def test_resources_are_replaced_as_a_whole(search):
    assert search.set_resources(gpu=1)._resources == {"cpu": 2, "gpu": 1.0}
    assert type(search._resources["gpu"]) is float
    search.set_resources(cpu=4).set_resources(gpu=0.5)
    assert search._resources == {"cpu": 2, "gpu": 0.5}


@pytest.mark.parametrize("method, attr, message", [
    ("set_num_samples", "_num_samples", "num_samples must be >= 1."),
    ("set_max_concurrent_trials", "_max_concurrent_trials", "max_concurrent_trials must be >= 1."),
])
def test_counts(search, method, attr, message):
    getattr(search, method)(1)
    assert getattr(search, attr) == 1
    getattr(search, method)(7)
    for bad in (0, -3):
        with pytest.raises(ValueError) as info:
            getattr(search, method)(bad)
        assert str(info.value) == message
        assert getattr(search, attr) == 7


def test_scheduler_setters(search):
    s, cfg = object(), {"name": "fifo"}
    search.set_tune_scheduler_config(cfg)
    search.set_tune_scheduler(s)
    assert search._scheduler is s and search._tune_scheduler_cfg is cfg
    search.set_scheduler()
    assert search._scheduler is None and search._tune_scheduler_cfg is cfg
    search.set_scheduler(s).set_tune_scheduler_config("asha")
    assert search._scheduler is None and search._tune_scheduler_cfg == "asha"


def test_set_scheduler_goes_through_the_objects_own_setter(search):
    class Recording(HS.HyperSearch):
        def set_tune_scheduler(self, scheduler=None):
            self.seen = scheduler
            return "own result"

    r = Recording(dict, tuple, len)
    assert r.set_scheduler(5) == "own result" and r.seen == 5


@pytest.mark.parametrize("accessor", ["best_result", "best_config"])
def test_accessors_before_a_run(search, accessor):
    with pytest.raises(RuntimeError) as info:
        getattr(search, accessor)()
    assert str(info.value) == "No results yet. Call run() first."


def test_accessors_read_the_best_result_by_the_searchs_metric(search):
    class Grid:
        def get_best_result(self, **kwargs):
            self.kwargs = kwargs
            return type("R", (), {"config": {"model.h": 3}})()

    search.metric, search.mode = "acc", "max"
    search._results = grid = Grid()
    assert search.best_config() == {"model.h": 3}
    assert grid.kwargs == {"metric": "acc", "mode": "max"}
    assert search.best_result().config == {"model.h": 3}

"""What the end-to-end searches hand to Ray: a two-layer Z7v2 network, a small synthetic
spike task, a composite loss, an accuracy metric and a training function that notes where
and how each trial ran before it calls the kit's standard one.  The tests ship this module
to the workers by value (ray.cloudpickle.register_pickle_by_value)."""
import contextlib
import json
import os
import time

import ray
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from qalixsdk.layers import Z7v2Layer, Z7v2Synapse, net_setup
from qalixsdk.loss.activity.activity_rate import activity_rate_target_mse_loss
from qalixsdk.loss.population.population_objective import balanced_population_mse
from qalixsdk.loss.weights.magnitude import weight_magnitude_loss
from qalixsdk.optim.hpo.HyperSearch import train_one_trial
from qalixsdk.optim.hpo.loss_composer import CompositeLoss
from qalixsdk.surrogate import fast_sigmoid

N_IN, STEPS = 10, 8


class Net(nn.Module):
    """Z7v2 synapse -> FF layer -> Z7v2 synapse -> RC layer, run one step at a time."""

    def __init__(self, hidden=8, classes=2):
        super().__init__()
        # surrogate objects of their own (the module's default one is shared, and the
        # surrogate ramp writes into the objects it schedules)
        self.syn1 = Z7v2Synapse(N_IN, hidden, lif_threshold=0.5)
        self.l1 = Z7v2Layer(hidden, 0.02, 0.001, spike_grad=fast_sigmoid())
        self.syn2 = Z7v2Synapse(hidden, classes, lif_threshold=0.5)
        self.l2 = Z7v2Layer(classes, 0.02, 0.001, layer_topology="RC", spike_grad=fast_sigmoid())

    def forward(self, x):
        net_setup(self)
        traces = [[], [], [], []]
        for t in range(x.shape[1]):
            s1, m1 = self.l1(self.syn1(x[:, t]))
            s2, m2 = self.l2(self.syn2(s1))
            for trace, value in zip(traces, (s1, s2, m1, m2)):
                trace.append(value)
        s1, s2, m1, m2 = (torch.stack(trace, 1) for trace in traces)
        return [s1, s2], [m1, m2]


def build_model(cfg):
    """The network; with a "seed" setting, everything the trial draws from PyTorch's generator
    from here on (initial weights, mismatch, shuffles) follows from its configuration."""
    if cfg.get("seed") is not None:
        torch.manual_seed(cfg["seed"])
    return Net(hidden=cfg.get("hidden", 8))


def spike_task(n, seed):
    """Two classes of Bernoulli spike trains: class 0 fires mostly on the first half of the
    inputs, class 1 on the second."""
    g = torch.Generator().manual_seed(seed)
    y = torch.arange(n) % 2
    p = torch.full((n, N_IN), 0.1)
    p[y == 0, :N_IN // 2] = 0.6
    p[y == 1, N_IN // 2:] = 0.6
    x = (torch.rand(n, STEPS, N_IN, generator=g) < p[:, None, :]).float()
    return TensorDataset(x, y)


def build_data(dataset_path, cfg):
    """A shuffled training loader and a validation loader; with a "workers" setting, both load
    in that many worker processes, which they keep between epochs."""
    workers = cfg.get("workers", 0)
    kwargs = dict(batch_size=8, num_workers=workers, persistent_workers=workers > 0)
    return (DataLoader(spike_task(16, cfg.get("seed", 0)), shuffle=True, **kwargs),
            DataLoader(spike_task(8, 1000 + cfg.get("seed", 0)), **kwargs))


def population_term(spk_out, y, config):
    return balanced_population_mse(spk_out, y, **config)


def activity_term(spikes_list, config):
    return activity_rate_target_mse_loss(spikes_list, **config)


def build_main_loss(params):
    # the activity term reaches the first layer's weights in every batch (at the sharpness the
    # tempering starts with, the output layer's membranes give no gradient at first)
    return (CompositeLoss()
            .add_loss_term("population", population_term,
                           config=dict(num_classes=2, neurons_per_class=1, correct_rate=0.5, incorrect_rate=0.05))
            .add_loss_term("activity", activity_term, config=dict(offsets=[0.2, 0.2], multipliers=[1.0, 1.0]))
            .add_loss_term("magnitude", weight_magnitude_loss, weight=params.get("magnitude_weight", 0.1)))


def accuracy(spk_out, y, **_):
    return (spk_out.sum(1).argmax(1) == y).float().mean()


def build_accuracy(params):
    return accuracy


def record_and_train(ctx):
    """Notes the trial's node, working directory, checkpoint directory and the epoch of the
    checkpoint it resumes from (None for a fresh start), then trains with the kit's loop.  A
    trial whose data settings hold "fail_after" fails that many seconds after its start."""
    from ray import tune
    resumed = tune.get_checkpoint()
    epoch = None
    if resumed is not None:
        with resumed.as_directory() as d:
            epoch = torch.load(os.path.join(d, "trial_state.pt"), weights_only=True)["epoch"]
    note = {"trial": tune.get_context().get_trial_id(), "node": ray.get_runtime_context().get_node_id(),
            "cwd": os.getcwd(), "checkpoint_dir": ctx.checkpoint_dir, "resumed_from": epoch}
    with open(os.path.join(ctx.data_config["record_dir"], note["trial"] + ".jsonl"), "a") as f:
        f.write(json.dumps(note) + "\n")
    if ctx.data_config.get("fail_after") is not None:
        time.sleep(ctx.data_config["fail_after"])
        raise RuntimeError("planned failure")
    return train_one_trial(ctx)


def make_search(hpo, tune, storage, record_dir, name, epochs=2, samples=2, lr=None, seed=None, workers=0):
    """The search of the end-to-end tests: Z7v2 network, composite loss, accuracy metric,
    surrogate ramp and sign tempering, on the CPU; `lr` replaces the learning rate's space,
    `seed` (a value or a space) makes each trial follow from its configuration, `workers`
    loads the data in worker processes kept between epochs."""
    search = hpo.HyperSearch(build_model, build_data, record_and_train,
                             loss_builders={"main": build_main_loss}, metric_builders={"acc": build_accuracy},
                             experiment_name=name, storage_path=storage)
    (search.bind_optimizer_param("lr", tune.choice([0.01, 0.03]) if lr is None else lr)
     .bind_model_param("hidden", 8)
     .bind_qalix_scheduler_param("surrogate", {"policy": "linear", "start_value": 5.0, "end_value": 25.0})
     .bind_qalix_scheduler_param("sign_annealing", {"alpha_start": 0.5, "alpha_end": 10.0})
     .set_fixed_params(**{"trainer.epochs": epochs, "trainer.device": "cpu", "data.record_dir": record_dir,
                          "data.workers": workers})
     .set_resources(cpu=1)
     .set_num_samples(samples)
     .set_memory_guard(min_trial_memory_bytes=64 * 1024 * 1024))
    if seed is not None:
        search.bind_model_param("seed", seed)
    return search


class FakeCheckpoint:
    """Ray Tune's checkpoint class, as far as the training loop uses it."""

    def __init__(self, path):
        self.path = path

    @classmethod
    def from_directory(cls, path):
        return cls(path)

    def as_directory(self):
        return contextlib.nullcontext(self.path)


def unpaused_trial_states(config, workdir):
    """Runs the trial of `config` as the search's trials run, without Ray's session and never
    paused, in `workdir`; returns the model state of its trial state after every epoch, by
    epoch.  Meant to run as a Ray task, in a worker set up as the trials' are."""
    from ray import tune
    import qalixsdk.optim.hpo.HyperSearch as hpo

    states = {}

    def report(metrics, checkpoint=None):
        path = os.path.join(checkpoint.path, "trial_state.pt")
        states[metrics["epoch"]] = torch.load(path, weights_only=True)["model_state_dict"]

    fakes = {"report": report, "get_checkpoint": lambda: None, "Checkpoint": FakeCheckpoint,
             "get_context": lambda: type("Context", (), {"get_trial_id": lambda self: "unpaused"})()}
    saved = {name: getattr(tune, name) for name in fakes}
    here = os.getcwd()
    os.makedirs(workdir, exist_ok=True)
    os.chdir(workdir)
    try:
        for name, fake in fakes.items():
            setattr(tune, name, fake)
        hpo._run_hpo_trial(dict(config), {
            "model_builder": build_model, "dataset_builder": build_data,
            "loss_builders": {"main": build_main_loss}, "metric_builders": {"acc": build_accuracy},
            "optimizer_builder": None, "scheduler_builder": None, "metric": "val_loss", "mode": "min",
            "train_fn": train_one_trial})
    finally:
        for name, value in saved.items():
            setattr(tune, name, value)
        os.chdir(here)
    return states


def notes(record_dir):
    """The notes of every trial run, by trial identifier, in the order they were made."""
    out = {}
    for name in sorted(os.listdir(record_dir)):
        with open(os.path.join(record_dir, name)) as f:
            out[name[:-len(".jsonl")]] = [json.loads(line) for line in f]
    return out


def run_on_two_nodes(workdir, src):
    """The search of make_search on a cluster of two one-CPU nodes started on this machine
    with Ray's cluster utilities; returns what the test checks, as JSON-ready values."""
    import sys
    from ray import tune
    from ray.cluster_utils import Cluster
    import qalixsdk.optim.hpo.HyperSearch as hpo

    small = 80 * 1024 * 1024
    cluster = Cluster(initialize_head=True, head_node_args={
        "num_cpus": 1, "include_dashboard": False, "object_store_memory": small})
    cluster.add_node(num_cpus=1, object_store_memory=small)
    try:
        ray.init(address=cluster.address, log_to_driver=False,
                 runtime_env={"env_vars": {"PYTHONPATH": src}})
        ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
        record_dir, data = os.path.join(workdir, "notes"), os.path.join(workdir, "data")
        os.makedirs(record_dir)
        os.makedirs(data)
        search = make_search(hpo, tune, os.path.join(workdir, "results"), record_dir, "two_nodes")
        results = search.run(data)
        return {"nodes": sorted(n["NodeID"] for n in ray.nodes() if n["Alive"]),
                "errors": [repr(e) for e in results.errors],
                "epochs": [list(r.metrics_dataframe["epoch"]) for r in results],
                "trial_nodes": sorted({n["node"] for runs in notes(record_dir).values() for n in runs})}
    finally:
        ray.shutdown()
        cluster.shutdown()

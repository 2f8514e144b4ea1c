"""Palette, colour map, confusion matrix and spike raster: module attributes, figure content
(axes, texts, colours, limits, images, event positions) and the failure order."""
import inspect
import os
import pathlib
import typing

import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import numpy as np
import pytest
import torch
from PIL import Image
from torch.utils.data import DataLoader

from qalixsdk.data.qalix_dataset import QalixClassificationDataset

WHITE = mcolors.to_rgba("white")
BRAND = (1.0, 94 / 255, 55 / 255)


def rgb3(c):
    return tuple(round(float(v), 3) for v in mcolors.to_rgb(c))


# ---------------------------------------------------------------------------- palette and map

def test_module_attributes_and_functions(P):
    assert P.dpi == 300 and type(P.dpi) is int and P.brand_color == "#ff5e37"
    assert typing.get_origin(P.ClassificationMethod) is typing.Literal
    assert P.ClassificationMethod.__args__ == ("population", "spike_sum")
    assert not hasattr(P, "__all__")
    assert P._blend.__doc__ == "Linear blend between two colors (0->c1, 1->c2)."
    assert P._brand_cmap.__doc__ == ("\n    Dark-friendly colormap: near-black -> deep brand -> bright brand tint.\n"
                                     "    Works well on transparent backgrounds with white annotations.\n    ")
    assert P._brand_palette.__doc__ == ("\n    Generate n visually distinct colors based on a single brand color by mixing\n"
                                        "    with white (tints) and black (shades).\n    ")
    assert P.plot_spike_raster.__doc__ is None and P.plot_confusion_matrix.__doc__ is None
    assert str(inspect.signature(P._blend)) == "(c1, c2, t)"
    assert str(inspect.signature(P._brand_cmap)) == "(brand='#ff5e37')"
    assert str(inspect.signature(P._brand_palette)) == "(n, brand='#ff5e37')"
    assert str(inspect.signature(P.plot_spike_raster)) == "(spks, sample_idx, savepath=None)"
    assert str(inspect.signature(P.plot_confusion_matrix)) == (
        "(model: 'torch.nn.Module', classification_method: 'ClassificationMethod', dataloader: 'DataLoader', "
        "index_last_spike: 'int', title: 'Optional[str]' = None, *, savepath: 'Optional[str]' = None) "
        "-> 'Tuple[plt.Figure, plt.Axes, np.ndarray]'")
    for name in ["Literal", "Optional", "Tuple", "DataLoader", "torch", "plt", "np", "mcolors",
                 "_popvote_pred", "QalixClassificationDataset"]:
        assert hasattr(P, name), name


@pytest.mark.parametrize("c1, c2, t, expected", [
    ("black", "white", 0.25, (0.25, 0.25, 0.25)),
    ("black", "white", 1.5, (1.5, 1.5, 1.5)),
    ((1.0, 0.0, 0.0, 0.5), "black", 0.0, (1.0, 0.0, 0.0)),
    ("#ff5e37", "white", 0, BRAND),
])
def test_blend(P, c1, c2, t, expected):
    assert P._blend(c1, c2, t) == pytest.approx(expected)
    assert len(P._blend(c1, c2, t)) == 3


def test_blend_errors(P):
    with pytest.raises(ValueError):
        P._blend("not a colour", "black", 0.5)
    with pytest.raises(TypeError):
        P._blend("black", "white", "x")


@pytest.mark.parametrize("n, expected", [
    (1, [(1.0, 0.369, 0.216)]), (0, [(1.0, 0.369, 0.216)]), (-3, [(1.0, 0.369, 0.216)]),
    (2, [(1.0, 0.463, 0.333), (0.9, 0.332, 0.194)]),
    (5, [(1.0, 0.463, 0.333), (0.9, 0.332, 0.194), (1.0, 0.637, 0.549), (0.45, 0.166, 0.097),
         (1.0, 0.811, 0.765)]),
])
def test_palette(P, n, expected):
    assert [rgb3(c) for c in P._brand_palette(n)] == expected


def test_palette_lengths_and_errors(P):
    for n in range(2, 12):
        assert len(P._brand_palette(n, brand="blue")) == n
    with pytest.raises(TypeError):
        P._brand_palette(None)


def test_colour_map(P):
    cmap = P._brand_cmap()
    assert isinstance(cmap, mcolors.LinearSegmentedColormap)
    assert cmap.name == "brand_cmap" and cmap.N == 256
    assert rgb3(cmap(0.0)) == (0.2, 0.074, 0.043) and cmap(0.0)[3] == 1.0
    assert rgb3(cmap(1.0)) == (1.0, 0.59, 0.49) and cmap(1.0)[3] == 1.0
    blue = P._brand_cmap(brand=(0.0, 0.0, 1.0))
    for x, stop in [(0.0, (0, 0, 0.2)), (1 / 3, (0, 0, 0.55)), (2 / 3, (0, 0, 1)), (1.0, (0.35, 0.35, 1))]:
        assert blue(x)[:3] == pytest.approx(stop, abs=3e-3)
    assert P._brand_cmap() is not cmap


# ---------------------------------------------------------------------------- confusion matrix

class Counter(torch.nn.Module):
    """Predicts from the input: x [B, T, O] is returned as the output spikes. A parameter
    and a record of the mode and device seen at each call."""

    def __init__(self, wrap=None, index=None):
        super().__init__()
        self.w = torch.nn.Parameter(torch.zeros(1))
        self.wrap, self.calls = wrap, []

    def forward(self, x):
        self.calls.append((self.training, torch.is_grad_enabled(), x.device))
        if self.wrap == "tuple":
            return (x * 0, x)
        if self.wrap == "lists":
            return [x], [x]
        return x


def loader_for(preds_by_class, outputs=None, batch_size=4, names=False):
    """A classification loader whose samples' inputs are one-hot spikes [T=2, O]: every
    sample of class c predicts preds_by_class[c][k]."""
    outputs = outputs or len(preds_by_class)
    data, files = {}, {}
    for c, (name, preds) in enumerate(preds_by_class.items()):
        x = torch.zeros(len(preds), outputs, 2)  # stored (N, F=O, T)
        for k, p in enumerate(preds):
            x[k, p, :] = 1.0
        data[name] = x
        files[name] = [f"{name}/{k}" for k in range(len(preds))]
    ds = QalixClassificationDataset(data, "all", 0, 0, 1, filenames_by_class=files, return_filename=names)
    return DataLoader(ds, batch_size=batch_size)


def texts(ax):
    return [(t.get_text(), t.get_color()) for t in ax.texts]


def test_counts_texts_and_colours(P):
    loader = loader_for({"B": [0, 0, 1], "a": [0, 1, 1, 1, 1, 1, 1, 1, 1, 1], "c": []}, outputs=3)
    model = Counter()
    fig, ax, counts = P.plot_confusion_matrix(model, "spike_sum", loader, 0)
    assert counts.dtype == np.float64 and counts.tolist() == [[2, 1, 0], [1, 9, 0], [0, 0, 0]]
    assert texts(ax) == [("66.7%", "black"), ("33.3%", "white"), ("0.0%", "white"),
                         ("10.0%", "white"), ("90.0%", "black"), ("0.0%", "white"),
                         ("0.0%", "white"), ("0.0%", "white"), ("0.0%", "white")]
    image = ax.get_images()[0]
    np.testing.assert_allclose(image.get_array(), [[2 / 3, 1 / 3, 0], [0.1, 0.9, 0], [0, 0, 0]])
    assert image.get_cmap().name == "brand_cmap" and image.get_interpolation() == "nearest"
    assert ax.get_title() == "Confusion Matrix" and ax.title.get_fontsize() == 14
    assert rgb3(ax.title.get_color()) == rgb3("#ff5e37")
    assert [t.get_text() for t in ax.get_xticklabels()] == ["B", "a", "c"]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["B", "a", "c"]
    assert all(t.get_rotation() == 45 and t.get_ha() == "right" for t in ax.get_xticklabels())
    assert ax.get_ylim() == (2.5, -0.5)
    assert ax.get_xlabel() == "Predicted label" and ax.get_ylabel() == "True label"
    assert mcolors.to_rgba(ax.xaxis.label.get_color()) == WHITE
    assert all(mcolors.to_rgba(s.get_edgecolor()) == WHITE for s in ax.spines.values())
    assert tuple(fig.get_size_inches()) == (7.5, 6.5)
    assert fig.get_facecolor()[3] == 0 and ax.get_facecolor()[3] == 0
    assert len(fig.axes) == 2  # the matrix and its colour bar
    assert plt.fignum_exists(fig.number)  # not saved: stays open
    assert [c[:2] for c in model.calls] == [(False, False)] * 4 and model.training


def test_seven_of_ten_is_white_and_all_zero_is_white(P):
    loader = loader_for({"x": [0] * 7 + [1] * 3, "y": [1] * 8 + [2] * 2, "z": [2]})
    fig, ax, counts = P.plot_confusion_matrix(Counter(), "spike_sum", loader, 3)
    assert [t for t, c in texts(ax) if c == "black"] == ["80.0%", "100.0%"]
    assert texts(ax)[0] == ("70.0%", "white")
    # Predictions outside the classes are not counted: nothing counted, everything white.
    fig, ax, counts = P.plot_confusion_matrix(Counter(), "spike_sum", loader_for({"x": [2, 2], "y": [3]}, outputs=4), 0)
    assert not counts.any() and {c for _, c in texts(ax)} == {"white"}
    fig, ax, counts = P.plot_confusion_matrix(Counter(), "spike_sum", loader_for({"only": [0, 0, 0]}), 0)
    assert texts(ax) == [("100.0%", "black")] and counts.tolist() == [[3.0]]


def test_titles_population_and_modes(P):
    model = Counter(wrap="tuple").eval()
    spk_loader = loader_for({"a": [0, 2, 3, 1], "b": [2, 3, 3]}, outputs=4, names=True)
    fig, ax, counts = P.plot_confusion_matrix(model, "population", spk_loader, -1, "")
    assert ax.get_title() == "" and not model.training
    assert counts.tolist() == [[2, 2], [0, 3]]  # populations {0, 1} and {2, 3}
    fig, ax, _ = P.plot_confusion_matrix(model, classification_method="spike_sum", dataloader=spk_loader,
                                         index_last_spike=1, title="Mine")
    assert ax.get_title() == "Mine"


def test_brand_colour_and_dpi_are_read_at_each_call(P, monkeypatch, tmp_path):
    monkeypatch.setattr(P, "brand_color", "#00ff00")
    monkeypatch.setattr(P, "dpi", 50)
    fig, ax, _ = P.plot_confusion_matrix(Counter(), "spike_sum", loader_for({"a": [0]}), 0)
    assert rgb3(ax.title.get_color()) == (0.0, 1.0, 0.0)
    assert rgb3(ax.get_images()[0].get_cmap()(1.0)) == rgb3(P._blend("#00ff00", "white", 0.35))
    assert rgb3(P._brand_cmap()(1.0)) == (1.0, 0.59, 0.49)  # the functions' own default stays
    assert [rgb3(c) for c in P._brand_palette(1)] == [(1.0, 0.369, 0.216)]
    path = str(tmp_path / "cm.png")
    P.plot_confusion_matrix(Counter(), "spike_sum", loader_for({"a": [0]}), 0, savepath=path)
    assert round(Image.open(path).info["dpi"][0]) == 50


def test_saved_figure_is_transparent_at_300_dpi_and_closed(P, tmp_path):
    path = str(tmp_path / "cm.png")
    fig, ax, _ = P.plot_confusion_matrix(Counter(), "spike_sum", loader_for({"a": [0], "b": [1]}), 0, savepath=path)
    image = Image.open(path)
    assert image.mode == "RGBA" and round(image.info["dpi"][0]) == 300
    assert image.getpixel((0, 0))[3] == 0
    assert not plt.fignum_exists(fig.number)
    fig, _, _ = P.plot_confusion_matrix(Counter(), "spike_sum", loader_for({"a": [0]}), 0, savepath="")
    assert plt.fignum_exists(fig.number)


class Boom(Exception):
    pass


def test_failure_table(P):
    good = loader_for({"a": [0], "b": [1]})
    model = Counter()
    cases = [
        (lambda: P.plot_confusion_matrix(model, "spike_sum", good, True, savepath=pathlib.Path("x.png")), TypeError,
         "Argument 'index_last_spike' has incorrect type (expected int, got bool). Subclasses of built-in types are refused."),
        (lambda: P.plot_confusion_matrix(model, "x", None, 0, 5, savepath=pathlib.Path("x.png")), TypeError,
         "Argument 'title' has incorrect type (expected str, got int)"),
        (lambda: P.plot_confusion_matrix(model, "x", None, 0, savepath=pathlib.Path("x.png")), TypeError,
         "Argument 'savepath' has incorrect type (expected str, got PosixPath)"),
        (lambda: P.plot_confusion_matrix(model, "x", [1], np.int64(0)), TypeError,
         "Argument 'index_last_spike' has incorrect type (expected int, got numpy.int64)"),
        (lambda: P.plot_confusion_matrix(model, "x", [1], 0), ValueError,
         "dataloader must be a torch.utils.data.DataLoader, got <class 'list'>"),
        (lambda: P.plot_confusion_matrix(model, "x", DataLoader([1, 2]), 0), ValueError,
         "Passed dataloader is not a QalixClassificationDataset"),
        (lambda: P.plot_confusion_matrix(model, "Spike_sum", good, 0), ValueError,
         "classification_method must be 'population' or 'spike_sum'"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as err:
            call()
        assert str(err.value) == text
    assert model.calls == [] and model.training  # untouched by argument failures
    with pytest.raises(TypeError, match="takes from 4 to 5 positional arguments but 6 were given"):
        P.plot_confusion_matrix(model, "spike_sum", good, 0, None, "x.png")
    no_dataset = DataLoader([1])
    del no_dataset.__dict__["dataset"]
    with pytest.raises(ValueError, match=r"^dataloader has no \.dataset; expected a DataLoader from QalixClassificationDataset\.$"):
        P.plot_confusion_matrix(model, "spike_sum", no_dataset, 0)
    empty_classes = loader_for({"a": [0]})
    empty_classes.dataset.classes = []
    with pytest.raises(ValueError, match=r"^num_classes must be a positive int, got 0$"):
        P.plot_confusion_matrix(model, "spike_sum", empty_classes, 0)


def test_failures_inside_the_loop_leave_evaluation_mode(P):
    good = loader_for({"a": [0], "b": [1]})
    lists = Counter(wrap="lists")
    with pytest.raises(ValueError, match=r"^Selected model output is not a tensor\. Got <class 'list'>$"):
        P.plot_confusion_matrix(lists, "spike_sum", good, 0)
    assert not lists.training
    pair = Counter(wrap="tuple")
    with pytest.raises(ValueError) as err:
        P.plot_confusion_matrix(pair, "population", good, 2)
    assert str(err.value) == "Model returned a <class 'tuple'> but index_last_spike=2 failed."
    assert isinstance(err.value.__cause__, IndexError)
    flat = torch.nn.Sequential(torch.nn.Flatten())
    for method, head in [("spike_sum", "spike_sum"), ("population", "Population coding")]:
        with pytest.raises(ValueError) as err:
            P.plot_confusion_matrix(flat, method, good, 0)
        assert str(err.value) == f"{head} requires spk with shape (B, T, O). Got spk.ndim=2, shape=(2, 4)"

    class DictBatches(DataLoader):
        def __iter__(self):
            yield {"x": 1, "y": 2}

    for batches, text in [(DictBatches(good.dataset), "type=<class 'dict'> with len=2"),
                          (DataLoader(good.dataset, collate_fn=lambda b: (b[0][0],)), "type=<class 'tuple'> with len=1")]:
        with pytest.raises(ValueError) as err:
            P.plot_confusion_matrix(Counter(), "spike_sum", batches, 0)
        assert str(err.value) == "Expected dataloader to yield (x, y) or (x, y, fname). Got batch " + text

    class Raises(Counter):
        def forward(self, x):
            raise Boom()

    model = Raises()
    with pytest.raises(Boom):
        P.plot_confusion_matrix(model, "spike_sum", good, 0)
    assert not model.training
    model = Counter()
    with pytest.raises((RuntimeError, ValueError), match="non-empty list of Tensors"):  # no batch at all
        P.plot_confusion_matrix(model, "spike_sum", DataLoader(good.dataset, sampler=[]), 0)
    assert model.training


def test_model_without_parameters_runs_on_the_cpu(P):
    seen = []

    class Bare(torch.nn.Module):
        def forward(self, x):
            seen.append(x.device)
            return x

    P.plot_confusion_matrix(Bare(), "spike_sum", loader_for({"a": [0]}), 0)
    assert seen == [torch.device("cpu")]


# ---------------------------------------------------------------------------- spike raster

def raster_layers(sizes, batch=3, steps=20, seed=0):
    g = torch.Generator().manual_seed(seed)
    return [(torch.rand(batch, steps, n, generator=g) > 0.8).float() for n in sizes]


@pytest.mark.parametrize("sizes, height", [((40, 40, 10), 9.0), ((20, 20, 10), 5), ((3,), 5)])
def test_raster_size_panels_and_colours(P, tmp_path, monkeypatch, sizes, height):
    spks = raster_layers(sizes)
    path = tmp_path / "r.png"
    closed = []
    monkeypatch.setattr(plt, "close", closed.append)
    assert P.plot_spike_raster(spks, 1, path) is path
    (fig,) = closed
    assert tuple(fig.get_size_inches()) == (12, height)
    axes = fig.axes
    assert [a.get_title() for a in axes] == [f"Layer {i}" for i in range(len(sizes))]
    assert [a.get_ylim() for a in axes] == [(-0.5, n - 0.5) for n in sizes]
    assert [a.get_xlabel() for a in axes] == [""] * (len(sizes) - 1) + ["Time Step"]
    assert all(a.get_ylabel() == "Neuron Index" for a in axes)
    assert fig._suptitle.get_text() == "Raster plot for sample 1" and fig._suptitle.get_fontsize() == 14
    palette = P._brand_palette(len(sizes))
    for i, (a, layer) in enumerate(zip(axes, spks)):
        assert mcolors.to_rgba(a.title.get_color()) == WHITE
        events = a.collections
        assert len(events) == sizes[i]
        for n, coll in enumerate(events):
            assert coll.get_positions() == pytest.approx(np.where(layer[1, :, n] > 0.5)[0].tolist())
            assert coll.get_lineoffset() == n and coll.get_linelength() == 0.8
            assert rgb3(coll.get_color()) == rgb3(palette[i])
    heights = [a.get_position().height for a in axes]
    if len(sizes) == 3:
        assert heights[0] / heights[2] == pytest.approx(sizes[0] / sizes[2], rel=1e-3)
    assert Image.open(path).info["dpi"][0] == pytest.approx(300, abs=0.01)


def test_raster_threshold_half_precision_and_show(P, monkeypatch):
    layer = torch.zeros(2, 4, 2, dtype=torch.float16)
    layer[-1, 1, 0] = 0.5
    layer[-1, 2, 0] = 0.51
    layer[-1, 3, 1] = 1.0
    layer.requires_grad_()
    shown = []
    monkeypatch.setattr(P.plt, "show", lambda: shown.append(plt.gcf()))
    assert P.plot_spike_raster([layer], -1) is None
    fig = shown[0]
    assert plt.fignum_exists(fig.number) and fig._suptitle.get_text() == "Raster plot for sample -1"
    (ax,) = fig.axes
    assert [list(c.get_positions()) for c in ax.collections] == [[2], [3]]
    assert P.plot_spike_raster(raster_layers((5,)), 0, "") is None and len(shown) == 2


@pytest.mark.parametrize("spks, sample, exc", [
    ([], 0, ValueError), ([torch.zeros(2, 3)], 0, IndexError), ([torch.zeros(2, 3, 4)], slice(0, 2), ValueError),
    ([torch.zeros(2, 3, 4)], 5, IndexError), (5, 0, TypeError),
])
def test_raster_failures(P, spks, sample, exc):
    with pytest.raises(exc):
        P.plot_spike_raster(spks, sample, "unused.png")
    assert not os.path.exists("unused.png")


def test_trained_network_figures(tmp_path):
    """The example: recordings -> QalixDataGen -> a LIF network -> both figures as PNGs."""
    import sys
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
    import audio_figures

    cm_path, raster_path, counts, losses = audio_figures.run(str(tmp_path), epochs=4, per_class=12,
                                                             printer=lambda *_: None)
    assert np.mean(losses[-3:]) < np.mean(losses[:3])
    assert counts.sum() == 12 and counts.shape == (3, 3)
    for path in (cm_path, raster_path):
        image = Image.open(path)
        assert image.mode == "RGBA" and round(image.info["dpi"][0]) == 300

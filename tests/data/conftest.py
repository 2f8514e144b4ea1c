"""Fixtures of the feature-generation tests: the module, a folder of generated class
recordings, small loader configurations."""
import pytest

from datagen_support import noise, tone, write_wav
from qalixsdk.data import QalixDatagen


@pytest.fixture(scope="session")
def D():
    return QalixDatagen


@pytest.fixture
def class_folder(tmp_path):
    """Three classes of short 16 kHz recordings (tones and noise of different lengths), a
    text file beside them and a class folder without recordings."""
    root = tmp_path / "classes"
    sr = 16000
    for c, (name, count) in enumerate([("B", 2), ("a", 3), ("dog", 4)]):
        for i in range(count):
            n = [3000, 4000, 5000, 3500][i % 4]
            data = tone(n, sr, hz=300 + 400 * c + 90 * i) + noise(n, seed=10 * c + i, amp=0.05)
            write_wav(str(root / name / f"rec_{i:02d}.wav"), data, sr)
    (root / "notes.txt").write_text("not a class")
    (root / "empty").mkdir()
    (root / "empty" / "readme.txt").write_text("no recordings")
    return str(root)


@pytest.fixture
def loader_config(D):
    def make(**kw):
        args = dict(batch_size=4, val_split=0.25, test_split=0.25, shuffle_train=True,
                    num_workers=1, _pin_memory=False, preprocess_num_workers=1)
        args.update(kw)
        return D.QalixDataloaderConfig(**args)

    return make

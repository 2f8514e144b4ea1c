# Developer and CI entry points.  `make run` and `make test` each set up a fresh machine
# (a .venv with the packages, an in-tree build); `run` runs the kit's main job (the spoken-digit
# network, examples/spoken_digits/train.py; options in RUN_ARGS), `test` runs every test.
SHELL := /bin/bash
PYTHON ?= python3.11
VENV := .venv
PY := $(VENV)/bin/python
BUILD ?= build/dev
JOBS ?= $(shell nproc)
# ccache rewrites the paths under the checkout relative to the build folder, so another
# checkout (or build folder) at the same depth, build/dev say, is served from the cache.
export CCACHE_DIR ?= $(HOME)/.cache/qalix-ccache
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR := $(CURDIR)
export PIP_DISABLE_PIP_VERSION_CHECK := 1

.PHONY: setup speech build gpu-compile run test bench install clean

# The venv is set up once per content of requirements.txt (a stamp named by its hash), so
# fresh checkouts sharing a venv do not reinstall it.
DEPS := $(VENV)/.deps-$(shell cat requirements.txt | md5sum | cut -c1-12)
# The spoken-digit job's synthesisers and sound tools: espeak-ng and flite speak its training
# set, festival (with three voices) its held-out synthesiser set; sox changes their takes.
SPEECH_PACKAGES := espeak-ng flite festival festvox-kallpc16k festvox-kdlpc16k festvox-us-slt-hts sox

$(DEPS):
	@command -v ccache >/dev/null || (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ccache) || true
	@dpkg -s zlib1g-dev >/dev/null 2>&1 || (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq zlib1g-dev)
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/pip install -q torch==2.13.0
	$(VENV)/bin/pip install -q -r requirements.txt
	touch $@

# Checked on every run (not stamped with the venv), so a machine set up before a package
# joined the list gets it too.
speech:
	@dpkg -s $(SPEECH_PACKAGES) >/dev/null 2>&1 || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(SPEECH_PACKAGES))

setup: $(DEPS) speech

# A goal installs the system packages it needs before its first compile. An install may
# upgrade what every compile reads (hipcc's brought a newer libc6-dev, whose pthread.h
# differs): the objects compiled before it would sit in the compiler cache under keys that
# no later build asks for, and another checkout would find only what was compiled after it.
FIRST_PACKAGES :=
ifneq ($(filter test,$(MAKECMDGOALS)),)
FIRST_PACKAGES += $(VENV)/.gpu-tools speech
endif
ifneq ($(filter run,$(MAKECMDGOALS)),)
FIRST_PACKAGES += speech
endif

$(BUILD)/build.ninja: $(DEPS) CMakeLists.txt | $(FIRST_PACKAGES)
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DQALIX_INPLACE=ON -DCMAKE_BUILD_TYPE=Release -DQALIX_BUILD_CUDA=OFF -DQALIX_BUILD_HIP=OFF \
	  $(CMAKE_ARGS)

build: $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

# Compile gates of the GPU extensions: the CUDA builds with the machine's nvcc and the HIP
# builds with Debian's hipcc, in a build dir of their own (the host builds come with `build`).
GPU_BUILD ?= $(BUILD)-gpu

$(VENV)/.gpu-tools: $(DEPS)
	@dpkg -s hipcc libamdhip64-dev rocm-device-libs >/dev/null 2>&1 || \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq hipcc libamdhip64-dev rocm-device-libs)
	touch $@

$(GPU_BUILD)/build.ninja: $(VENV)/.gpu-tools CMakeLists.txt
	$(VENV)/bin/cmake -S . -B $(GPU_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DQALIX_INPLACE=ON -DCMAKE_BUILD_TYPE=Release -DQALIX_BUILD_CUDA=ON -DQALIX_BUILD_HIP=ON $(CMAKE_ARGS)

gpu-compile: $(GPU_BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(GPU_BUILD) -j $(JOBS) --target qalix_gpu_builds
	@cat $(GPU_BUILD)/hip_targets.txt

run: build speech
	PYTHONPATH=src $(PY) examples/spoken_digits/train.py $(RUN_ARGS)

test: build gpu-compile speech
	PYTHONPATH=src:$(BUILD)/testmods $(PY) -m pytest -q $(PYTEST_ARGS)

bench: build
	@for b in bench/*.py; do echo "== $$b"; PYTHONPATH=src $(PY) $$b || exit 1; done

# Installs the package into the venv the way a user would.
install: $(DEPS)
	$(VENV)/bin/pip install --no-build-isolation --no-deps .

clean:
	rm -rf build

# Set-up and test commands. Each target installs what it needs, so each works on a fresh machine.
#
# Every target runs one interpreter, $(PYTHON). Run inside a virtual environment (an activated venv
# or virtualenv), it is that environment's python3. Outside one it is the project's own venv,
# .venv, made on first use from $(BASE_PYTHON): a stock Debian or Ubuntu python3 refuses pip
# installs into itself ("externally-managed-environment"), and a pyenv or other plain interpreter
# stays as it was. PYTHON=... on the command line picks an interpreter and makes no venv.
BASE_PYTHON ?= python3
VENV ?= .venv
ifeq ($(strip $(PYTHON)),)
IN_VENV := $(shell $(BASE_PYTHON) -c 'import sys; print(int(sys.prefix != sys.base_prefix))' 2>/dev/null)
ifeq ($(IN_VENV),1)
PYTHON := $(BASE_PYTHON)
else
PYTHON := $(VENV)/bin/python
VENV_PYTHON := $(PYTHON)
endif
endif
# The interpreter's own path, as CMake is told it: the engine's build helpers and the sanitized
# build's Python tests run under it too.
PYTHON_EXECUTABLE = $(shell $(PYTHON) -c 'import sys; print(sys.executable)')
BUILD_DIR ?= build/release
SANITIZE_DIR ?= build/sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
PYTEST_ARGS ?=
# pytest workers: one per core, at most four (each test process runs DuckDB with its own threads).
PYTEST_WORKERS ?= $(shell n=$(JOBS); [ $$n -gt 4 ] && n=4; echo $$n)

.PHONY: venv install deps system-deps engine bytecode test test-engine-cpp test-engine-sanitize demo bench bench-all clean

# The project's venv, made when the targets run outside one (nothing to do inside one). Debian keeps
# venv's pip bootstrap in a package of its own, installed when missing.
venv: $(VENV_PYTHON)

$(VENV)/bin/python:
	@$(BASE_PYTHON) -m venv $(VENV) 2>/dev/null || { \
		if command -v apt-get >/dev/null 2>&1; then apt-get update -qq && apt-get install -y -qq python3-venv; fi; \
		rm -rf $(VENV); $(BASE_PYTHON) -m venv $(VENV); }
	@echo "made the project's venv $(VENV) (from $(BASE_PYTHON)); the make targets run its interpreter"

# On Linux the isolated runner of generated code needs the system's libseccomp: installed when missing.
system-deps: venv
	@if [ "$$(uname)" = Linux ] && ! ldconfig -p 2>/dev/null | grep -q "libseccomp\.so"; then \
		apt-get update -qq && apt-get install -y -qq libseccomp2; fi

# Installs the package (this builds the engine) with its pinned dependencies, the test tools and the
# GNN extra (torch, PyTorch Geometric, ONNX, sentence-transformers), so the torch, ONNX and
# sentence-embedding roads are tested too.
install: system-deps
	$(PYTHON) -m pip install --quiet ".[test,gnn]"

# Only the pinned dependencies, the test tools and the GNN extra, not the package: the tests run
# from the working tree against the developer build of the engine, so nothing builds it twice.
deps: system-deps
	mkdir -p build && $(PYTHON) tools/pinned_requirements.py test gnn > build/requirements.txt
	$(PYTHON) -m pip install --quiet -r build/requirements.txt

# A developer build of the engine in the working tree, found first by the loader.
engine: venv
	cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=$(PYTHON_EXECUTABLE)
	cmake --build $(BUILD_DIR) --parallel $(JOBS)

# The engine's own C++ test programs.
test-engine-cpp: engine
	ctest --test-dir $(BUILD_DIR) --output-on-failure

# The engine, its C++ test programs and the fuzz targets of the wire reader and the compiler,
# built with ASan and UBSan in a build of their own; the tests and bounded fuzz runs then run there,
# and so does the table of hostile calls of every SQL function (tests/engine/test_hostile_calls.py)
# against the sanitized engine loaded into Python's DuckDB.
test-engine-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON \
		-DPython3_EXECUTABLE=$(PYTHON_EXECUTABLE)
	cmake --build $(SANITIZE_DIR) --parallel $(JOBS)
	UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SANITIZE_DIR) --output-on-failure --parallel $(JOBS)

# The working tree's modules compiled once, as an installed package's are: every test process and
# benchmark run then reads them (Python reads bytecode even where it is told not to write any).
bytecode: venv
	$(PYTHON) -m compileall -q src

# The README's test command: the dependencies, the developer build of the engine (the one build
# that every test below loads), its C++ tests, then pytest in parallel over the working tree.
# The sanitized build is a second, slower build of its own: `make test-engine-sanitize` runs it.
test: deps engine test-engine-cpp bytecode
	PYTHONPATH=src $(PYTHON) -m pytest -q -n $(PYTEST_WORKERS) -p no:cacheprovider $(PYTEST_ARGS)

demo: install
	$(PYTHON) examples/demo_model.py

# The guard: today's ratios beside bench/baseline.json, those more than 25% worse flagged.
bench: install engine bytecode
	$(PYTHON) -m pip install --quiet ".[test,gnn,bench]"
	PYTHONPATH=src $(PYTHON) bench/guard.py

# Every benchmark at its own default sizes (long).
bench-all: install engine bytecode
	$(PYTHON) -m pip install --quiet ".[test,gnn,bench]"
	for script in bench/bench_*.py; do echo "== $$script"; PYTHONPATH=src $(PYTHON) $$script || exit 1; done

clean:
	rm -rf build

# SAN=address,undefined or SAN=thread builds and tests instrumented, in a
# build directory of its own (build-asan, build-tsan).
SAN ?=
BUILD ?= $(if $(SAN),build-$(if $(findstring thread,$(SAN)),tsan,asan),build)
JOBS ?= $(shell nproc)
# The project's own Python environment (scripts/bootstrap makes it): a
# distribution's Python refuses installs into the system interpreter.
VENV ?= .venv
PYTHON := $(VENV)/bin/python

.PHONY: all bootstrap configure build test test-cpp test-python install-python demo wheel test-wheel bench bench-peers fuzz fuzz-build clean

all: build

bootstrap:
	VENV=$(VENV) bash scripts/bootstrap

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_SANITIZE=$(SAN) \
	  $(if $(SAN),-DVELTRANE_BUILD_BENCH=OFF)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The tests alone (and every header compiled on its own), without the
# benchmarks.
test-cpp: configure
	cmake --build $(BUILD) -j $(JOBS) --target veltrane_tests
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The module, built in release form by pip through scikit-build-core and
# installed into the project's environment, with the optional dependencies
# named in EXTRAS (a comma-separated list of pyproject's extras), at the
# versions scripts/constraints.txt pins.
EXTRAS ?=
install-python:
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install -q --no-build-isolation -c scripts/constraints.txt \
	  ".$(if $(EXTRAS),[$(EXTRAS)])"

# The extras whose tests run in tests/python (the Dask recipe's, and the
# check against DuckDB of tests/python/test_peers.py): a missing one fails
# those tests instead of skipping them.
TEST_EXTRAS = scale-out,peers

# pytest exits 5 when it collects nothing; that is not a failure here.
test-python:
	$(MAKE) install-python EXTRAS=$(TEST_EXTRAS)
	$(PYTHON) -m pytest -q tests/python || [ $$? -eq 5 ]

demo: bootstrap
	$(MAKE) install-python
	$(PYTHON) examples/quickstart.py

test: bootstrap
	$(MAKE) test-cpp
	$(MAKE) test-python

# The release wheel in dist/, with RE2, ICU, oneTBB and Abseil copied into it
# by auditwheel, under the oldest manylinux tag the built binaries allow
# (auditwheel's own choice; `auditwheel show` prints why). pip builds in
# build-python/ as install-python does, so one build serves both.
wheel: bootstrap
	rm -rf build-wheel dist/veltrane-*.whl
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip wheel -q --no-build-isolation --no-deps -w build-wheel .
	PATH="$(abspath $(VENV))/bin:$$PATH" $(VENV)/bin/auditwheel repair -w dist build-wheel/veltrane-*.whl
	$(VENV)/bin/auditwheel show dist/veltrane-*.whl

# That wheel installed into a fresh environment outside the source tree, with
# the quick-start and tests/python run against it.
test-wheel: wheel
	bash scripts/check_wheel $(abspath $(PYTHON)) $(TEST_EXTRAS)

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

# veltrane next to DuckDB and Polars: installs the module with its optional
# `peers` dependencies into the project's environment, then runs
# bench/peers/run.py; PEERS_ARGS=--entities=1000 for a quick run,
# PEERS_ARGS=--profile=deep for few entities with long histories.
bench-peers: bootstrap
	$(MAKE) install-python EXTRAS=peers
	$(PYTHON) bench/peers/run.py $(PEERS_ARGS)

# libFuzzer targets under ASan+UBSan, built with Debian's clang. `make fuzz`
# runs each for FUZZ_SECONDS on a working corpus seeded from fuzz/corpus/.
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= clang++-19
FUZZ_SECONDS ?= 60
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  -fsanitize-ignorelist=$(CURDIR)/fuzz/ubsan-ignore.txt
fuzz-build:
	bash scripts/bootstrap fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DVELTRANE_BUILD_TESTS=OFF -DVELTRANE_BUILD_BENCH=OFF -DVELTRANE_BUILD_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	FUZZ_BUILD=$(FUZZ_BUILD) bash fuzz/run $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-python build-wheel dist $(FUZZ_BUILD)

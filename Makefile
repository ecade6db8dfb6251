# SAN=address,undefined or SAN=thread builds and tests instrumented, in a
# build directory of its own (build-asan, build-tsan).
SAN ?=
BUILD ?= $(if $(SAN),build-$(if $(findstring thread,$(SAN)),tsan,asan),build)
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build test test-cpp test-python bench clean

all: build

bootstrap:
	bash scripts/bootstrap

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRANE_SANITIZE=$(SAN) \
	  $(if $(SAN),-DVELTRANE_BUILD_BENCH=OFF)
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# pytest exits 5 when it collects nothing; that is not a failure here.
test-python:
	@if ls tests/python/test_*.py >/dev/null 2>&1; then python3 -m pytest -q tests/python; fi

test: bootstrap
	$(MAKE) test-cpp
	$(MAKE) test-python

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)

# The two entry points: `make run` and `make test`. Each installs what it
# needs first (scripts/bootstrap), so both work on a fresh Debian machine:
# `make run` only what building and running the program need, `make test`
# the test set as well.
NPROC := $(shell nproc)
QV_WERROR ?= OFF

.PHONY: all bootstrap bootstrap-test build test test-asan test-tsan run bench fuzz clean

all: build

bootstrap:
	scripts/bootstrap

bootstrap-test:
	scripts/bootstrap test

# Everything: the program, the tests and the benchmarks.
build: bootstrap-test
	cmake --preset default -DQV_WERROR=$(QV_WERROR)
	cmake --build --preset default -j $(NPROC)

test: build
	ctest --preset default -j $(NPROC)

test-asan: bootstrap-test
	cmake --preset asan -DQV_WERROR=$(QV_WERROR)
	cmake --build --preset asan -j $(NPROC)
	ctest --preset asan -j $(NPROC)

bench: build
	@for b in build/default/bench/bench_*; do echo "== $$b"; $$b; done

fuzz:
	scripts/bootstrap test fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(NPROC)
	@echo "fuzz targets are in build/fuzz/fuzz/ (run one with its corpus folder, e.g. build/fuzz/fuzz/fuzz_open_replica fuzz/corpus/open_replica)"

# The concurrency tests (label race) under ThreadSanitizer.
test-tsan: bootstrap-test
	cmake --preset tsan -DQV_WERROR=$(QV_WERROR)
	cmake --build --preset tsan -j $(NPROC)
	ctest --preset tsan -j $(NPROC)

# The window, on the desktop this is started from (X11 or Wayland). A build
# of its own without the tests (build/run), so nothing of the test set is
# needed.
run: bootstrap
	cmake --preset run -DQV_WERROR=$(QV_WERROR)
	cmake --build --preset run -j $(NPROC) --target vellmoran
	build/run/src/shell/vellmoran

clean:
	rm -rf build

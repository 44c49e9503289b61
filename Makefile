# Two entry points: `make test` and `make run`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja

.PHONY: test run deps configure build install ui lockcheck test-asan test-stress bench clean

# The fast tests first, so a fault they show is told early; then the slow ones (over
# 10 s, labelled "slow"). Both halves run whatever the first one found.
test: build
	cd $(BUILD) && rc=0; \
	  ctest --output-on-failure -j$(JOBS) --timeout 600 -LE slow || rc=1; \
	  ctest --output-on-failure -j$(JOBS) --timeout 600 -L slow || rc=1; \
	  exit $$rc

# A demo project in DEMO (beside the build unless given): made once (with the defaults,
# as without a terminal), scanned, then served on 127.0.0.1:PORT until interrupted.
#   make run PORT=7311 DEMO=/tmp/zar-demo
# A port that is taken is said before anything else starts.
DEMO ?= $(BUILD)/demo
PORT ?= 7310
ZAR := $(abspath $(BUILD))/bin/zar
run: build
	@bash scripts/run-demo.sh "$(ZAR)" "$(DEMO)" "$(PORT)"

# The program as one folder: PREFIX/bin/zar, the modules it loads beside it and the
# included plugin set. The folder may be copied or moved anywhere as a whole.
#   make install PREFIX=/opt/zar
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

deps:
	ZAR_BUILD_DIR=$(abspath $(BUILD)) bash scripts/deps.sh

# CMAKE_ARGS: further cache settings (CI turns the benchmarks off).
CMAKE_ARGS ?=
configure: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# Only the browser interface: ui/ bundled into dist/assets (the build above does this
# too, before it embeds dist/).
ui: deps
	bash scripts/ui.sh

# The lock check: clang's -Wthread-safety over every unit that uses the lock
# annotations (a ...Locked method called without its lock fails), from the configured
# build's compile commands; a syntax check only, nothing is built.
lockcheck: configure
	python3 scripts/lockcheck.py --build $(BUILD) -j$(JOBS)

# The same suites under AddressSanitizer and UndefinedBehaviorSanitizer, with a short
# run of every fuzz target (FUZZ_SECONDS each, from the seeds in tests/fuzz/corpus).
FUZZ_SECONDS ?= 5
test-asan:
	ZAR_BUILD_DIR=$(abspath $(BUILD)-asan) bash scripts/deps.sh
	cmake -S . -B $(BUILD)-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DZAR_SANITIZE=ON -DZAR_BENCH=OFF \
	  -DZAR_FUZZ=ON -DZAR_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j$(JOBS) --timeout 900

# The suite once more with every processor kept busy by stress-ng (STRESS_LOAD workers
# beside each processor's own), as a loaded CI machine would: a test that depends on
# timing fails here. Run before a release (.ci/stress); `make test` never runs it.
STRESS_LOAD ?= 1
test-stress: build
	ZAR_BUILD_DIR=$(abspath $(BUILD)) bash scripts/deps.sh --stress
	bash scripts/stress-test.sh $(BUILD) $(JOBS) $(STRESS_LOAD)

bench: build
	@for b in $(BUILD)/bin/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(BUILD)-asan

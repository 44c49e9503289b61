# Two entry points: `make test` and `make run`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
GENERATOR := -G Ninja

.PHONY: test run deps configure build test-asan bench clean

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

# A demo project beside the build: made once (with the defaults, as without a terminal),
# scanned, then served on 127.0.0.1:7310 until interrupted.
DEMO ?= $(BUILD)/demo
ZAR := $(abspath $(BUILD))/bin/zar
run: build
	@mkdir -p $(DEMO)
	@test -d $(DEMO)/.zevarizov || { cp README.md $(DEMO)/ && cd $(DEMO) && $(ZAR) init </dev/null; }
	cd $(DEMO) && $(ZAR) scan && exec $(ZAR) serve

deps:
	ZAR_BUILD_DIR=$(abspath $(BUILD)) bash scripts/deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# The same suites under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	ZAR_BUILD_DIR=$(abspath $(BUILD)-asan) bash scripts/deps.sh
	cmake -S . -B $(BUILD)-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DZAR_SANITIZE=ON -DZAR_BENCH=OFF
	cmake --build $(BUILD)-asan -j$(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j$(JOBS) --timeout 900

bench: build
	@for b in $(BUILD)/bin/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(BUILD)-asan

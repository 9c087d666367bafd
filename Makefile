# make run ARGS="--domain example.org"   build and run the proxy
# make test                              build and run every test, plain and sanitized
BUILD ?= build
ASAN_BUILD ?= build-asan
ARGS ?=

.PHONY: deps test-deps build run test clean

deps:
	@scripts/install-deps

test-deps: deps
	@tests/e2e/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)

run: build
	@exec $(BUILD)/quillmere $(ARGS)

test: test-deps build
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD)
	cd $(BUILD) && ctest --output-on-failure
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

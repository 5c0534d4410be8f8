# ombrix: the two entry points are `make run` and `make test`; `make` builds build/ombrix.
BUILD      ?= build
BUILD_TYPE ?= Release
PREFIX     ?= /usr/local
CMAKE_FLAGS ?=

BUILD_DEPS := g++ cmake ninja-build libasio-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
TEST_DEPS  := python3 curl wget aria2 bash bash-completion zsh fish procps iproute2 strace clang libclang-rt-14-dev

.PHONY: all build deps test-deps run test test-asan test-tsan fuzz bench bench-micro format clean

all: build

deps:
	@tools/deps.sh $(BUILD_DEPS)

test-deps:
	@tools/deps.sh $(BUILD_DEPS) $(TEST_DEPS)

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)

run: build
	./$(BUILD)/ombrix http

test: test-deps build
	cd $(BUILD) && ctest --output-on-failure --timeout 600

test-asan:
	$(MAKE) test BUILD=build-asan BUILD_TYPE=Debug CMAKE_FLAGS=-DOMBRIX_SANITIZE=address

test-tsan:
	$(MAKE) test BUILD=build-tsan BUILD_TYPE=Debug CMAKE_FLAGS=-DOMBRIX_SANITIZE=thread

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-*

# ombrix: the two entry points are `make run` and `make test`; `make` builds build/ombrix.
BUILD      ?= build
BUILD_TYPE ?= Release
PREFIX     ?= /usr/local
CMAKE_FLAGS ?=

BUILD_DEPS := g++ cmake ninja-build libasio-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev liburing-dev
# file: CPack's Debian generator reads the binary's type with it (the package test);
# tzdata: the zone file of the error log's time-zone test; lftp and apt-utils: a mirror and
# a flat apt repository fetched from a share.
TEST_DEPS  := python3 curl wget aria2 lftp bash bash-completion zsh fish iproute2 dpkg-dev file \
              apt-utils tzdata clang-16 libclang-rt-16-dev chromium nodejs man-db
# npm packages of the tests, each folder pinned by its package-lock.json: playwright-core and
# speedscope for the browser tests, pprof-format for the profile decoder.
NPM_TEST_DIRS := test/browser test/e2e/pprof_decode
NPM_STAMPS    := $(addsuffix /node_modules/.package-lock.json,$(NPM_TEST_DIRS))

.PHONY: all build deps test-deps run test test-asan test-tsan fuzz fuzz-smoke format clean

all: build

deps:
	@tools/deps.sh $(BUILD_DEPS)

test-deps:
	@tools/deps.sh $(BUILD_DEPS) $(TEST_DEPS)
	@command -v npm >/dev/null || tools/deps.sh npm
	@$(MAKE) --no-print-directory $(NPM_STAMPS)

# npm ci again only when a lock file changes; the browser is always Debian's Chromium.
%/node_modules/.package-lock.json: %/package-lock.json
	cd $* && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)

run: build
	./$(BUILD)/ombrix http

test: test-deps build
	@$(MAKE) --no-print-directory fuzz-smoke
	cd $(BUILD) && ctest --output-on-failure --timeout 900

# libFuzzer campaigns on the request parser, the chunked body decoder, the Range parser, the
# command-line parser, the diagnostics routes' form readers and the symbol route's word
# reader. An input is at most 8 KiB: one allocation of a MiB, or a process past 512 MiB
# (with the sanitizers' own), is memory out of all proportion to it and fails the campaign.
# libFuzzer's own list of a corpus of many thousand files is such an allocation: a kept corpus
# past FUZZ_CORPUS_MAX files is first merged down to the inputs that add coverage.
FUZZ_SECONDS ?= 60
FUZZ_CORPUS_MAX := 4000
FUZZ_TARGETS := request_parser chunked_decoder range cli form_fields symbol_words
FUZZ_MEMORY  := -malloc_limit_mb=1 -rss_limit_mb=512
fuzz: test-deps
	@cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus-$$t; \
	  if [ $$(ls build-fuzz/corpus-$$t | wc -l) -gt $(FUZZ_CORPUS_MAX) ]; then \
	    rm -rf build-fuzz/merged-$$t && mkdir build-fuzz/merged-$$t && \
	    ./build-fuzz/fuzz_$$t -merge=1 build-fuzz/merged-$$t build-fuzz/corpus-$$t -max_len=8192 \
	      2>build-fuzz/$$t.log || { tail -40 build-fuzz/$$t.log; exit 1; }; \
	    rm -rf build-fuzz/corpus-$$t && mv build-fuzz/merged-$$t build-fuzz/corpus-$$t; \
	  fi; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS)s"; \
	  ./build-fuzz/fuzz_$$t build-fuzz/corpus-$$t fuzz/corpus/$$t -max_len=8192 $(FUZZ_MEMORY) \
	    -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 2>build-fuzz/$$t.log \
	    || { tail -40 build-fuzz/$$t.log; exit 1; }; \
	  tail -1 build-fuzz/$$t.log; \
	done

fuzz-smoke:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=5

test-asan:
	$(MAKE) test BUILD=build-asan BUILD_TYPE=Debug CMAKE_FLAGS=-DOMBRIX_SANITIZE=address

test-tsan:
	$(MAKE) test BUILD=build-tsan BUILD_TYPE=Debug CMAKE_FLAGS=-DOMBRIX_SANITIZE=thread

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-*

# ---------------------------------------------------------------------------------------
# Benchmarks (bench/). `make bench` measures ombrix beside nginx and lighttpd on loopback
# and writes bench/RESULTS.md (about 15 minutes; BENCH_QUICK=1 for a smoke run of about
# two). `make bench-micro` runs the micro-benchmarks of the hot pure functions.
# `make instructions` counts the user-space instructions of one request under callgrind, on
# each engine (bench/instructions.py; INSTRUCTIONS_FLAGS="--load range" for another load).
BENCH_BUILD ?= build-bench
BENCH_PEERS := wrk nginx lighttpd iperf3 apache2-utils curl python3 util-linux binutils iproute2 strace linux-perf \
               valgrind
BENCH_MICRO_FLAGS ?=
INSTRUCTIONS_FLAGS ?=

.PHONY: bench-build bench-configure instructions

bench-configure: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_SANITIZE= >/dev/null

bench-build: bench-configure
	@bench/install-peers.sh $(BENCH_PEERS)
	@cmake --build $(BENCH_BUILD) --target ombrix bigclient floor

bench: bench-build
	/usr/bin/python3 bench/run.py --ombrix $(BENCH_BUILD)/ombrix \
	  --bigclient $(BENCH_BUILD)/bench/bigclient --floor $(BENCH_BUILD)/bench/floor --out bench/RESULTS.md

instructions: bench-configure
	@tools/deps.sh valgrind python3 util-linux iproute2
	@cmake --build $(BENCH_BUILD) --target ombrix
	/usr/bin/python3 bench/instructions.py --ombrix $(BENCH_BUILD)/ombrix $(INSTRUCTIONS_FLAGS)

bench-micro: bench-configure
	@cmake --build $(BENCH_BUILD) --target ombrix_micro
	$(BENCH_BUILD)/bench/ombrix_micro $(BENCH_MICRO_FLAGS)

# ---------------------------------------------------------------------------------------
# Installing and packaging. `make install` puts the binary, the manual page and the bash,
# zsh and fish completion scripts under PREFIX (default /usr/local) and honours DESTDIR;
# `make uninstall` (with the same DESTDIR) removes the files that the last `make install`
# wrote, as listed in $(BUILD)/make-install-manifest.txt (without DESTDIR). `make package`
# builds $(BUILD)/ombrix_<version>_<arch>.deb. `make test-browser` runs the headless
# Chromium tests on their own (a live share in the browser, and profiles of a loaded server
# in speedscope); both are also part of `make test`.
PACKAGE_DEPS := dpkg-dev file
BROWSER_DEPS := chromium nodejs
INSTALL_DESTDIR = $(if $(DESTDIR),$(abspath $(DESTDIR)))

.PHONY: install uninstall package test-browser

install: build
	DESTDIR="$(INSTALL_DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"
	@cp $(BUILD)/install_manifest.txt $(BUILD)/make-install-manifest.txt

uninstall:
	@test -f $(BUILD)/make-install-manifest.txt || { echo "no install recorded in $(BUILD)"; exit 1; }
	@while IFS= read -r f || [ -n "$$f" ]; do rm -f -- "$(INSTALL_DESTDIR)$$f" && echo "removed $(INSTALL_DESTDIR)$$f"; \
	  done < $(BUILD)/make-install-manifest.txt
	@rm -f $(BUILD)/make-install-manifest.txt

package: build
	@tools/deps.sh $(PACKAGE_DEPS)
	cd $(BUILD) && cpack -G DEB

test-browser: build
	@tools/deps.sh python3 $(BROWSER_DEPS)
	@command -v npm >/dev/null || tools/deps.sh npm
	@$(MAKE) --no-print-directory test/browser/node_modules/.package-lock.json
	cd $(BUILD) && ctest --output-on-failure -R '^e2e_test_(browser|speedscope)$$'

# make          build ipsift and relaytap into build/ and run a short demonstration
# make check    build the tests and their tools too, and run every test: unit,
#               black-box, sanitizers, fuzzing
# make fuzz     run every fuzz target for FUZZ_SECONDS (300) on a corpus that
#               grows in build/fuzz/corpus/; a crash stops it and names the input
# make deb      build the Debian package into build/deb/ (dpkg-buildpackage, lintian)
# make bench    run the benchmarks (as root) and draw their plots into build/bench/
# make install  install programs and man pages (PREFIX, DESTDIR)
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 300
DEB_DIR ?= build/deb
MAKEFLAGS += --no-print-directory

# $(call ctest,TREE): runs the tests of a build tree, then shows what each
# black-box file ran and skipped (ctest shows only the output of failures).
define ctest
	@rm -rf $(1)/blackbox-summary
	@status=0; ctest --test-dir $(1) --output-on-failure -j $(JOBS) || status=$$?; \
	if [ -d $(1)/blackbox-summary ]; then \
	  echo "black-box tests in $(1):"; cat $(1)/blackbox-summary/*.txt; \
	fi; exit $$status
endef

all: programs demo

# One build tree for the programs and the tests: make builds the programs
# only, make check and make bench everything it holds (unit tests, tools).
configure:
	@tools/deps build
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

programs: configure
	cmake --build build -j $(JOBS) --target ipsift relaytap

everything: configure
	cmake --build build -j $(JOBS)

demo: programs
	@sh examples/demo build

check: everything
	@tools/deps check
	$(call ctest,build)
	cmake -S . -B build/asan -DIPSIFT_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(JOBS)
	$(call ctest,build/asan)
	CXX=clang++ cmake -S . -B build/fuzz -DIPSIFT_FUZZ=ON -DFUZZ_SECONDS=8 >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	$(call ctest,build/fuzz)

fuzz:
	@tools/deps check
	CXX=clang++ cmake -S . -B build/fuzz -DIPSIFT_FUZZ=ON -DFUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	ctest --test-dir build/fuzz --output-on-failure --stop-on-failure -j $(JOBS)
	@for d in build/fuzz/corpus/*; do echo "$${d##*/}: $$(ls "$$d" | wc -l) inputs in $$d"; done

# The package is built from a copy of the sources in $(DEB_DIR)/, where
# dpkg-buildpackage also leaves the .deb; nothing is written outside it.
deb:
	@tools/deps deb
	@rm -rf $(DEB_DIR) && mkdir -p $(DEB_DIR)/ipsift
	@tar -cf - --exclude=./build --exclude='./build-*' --exclude=./.git . | tar -C $(DEB_DIR)/ipsift --no-same-owner -xf -
	cd $(DEB_DIR)/ipsift && dpkg-buildpackage -us -uc -b -j$(JOBS)
	lintian --fail-on error,warning $(DEB_DIR)/*.deb
	@ls $(DEB_DIR)/*.deb

install: programs
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)" --strip

# Each benchmark prints its figures beside their targets; bench/ipsift and
# bench/parallel also leave them in build/bench/, which bench/plot draws.
bench: everything
	@tools/deps bench
	@for b in bench/relaytap bench/resolver bench/ipsift bench/parallel; do \
	  echo "== $$b"; $$b build || exit 1; done
	bench/plot build

clean:
	rm -rf build

.PHONY: all configure programs everything demo check fuzz deb install bench clean

# make          build both programs into build/ and run a short demonstration
# make check    build and run every test: unit, black-box, sanitizers, fuzzing
# make install  install programs and man pages (PREFIX, DESTDIR)
PREFIX ?= /usr/local
DESTDIR ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

all: programs demo

programs:
	@tools/deps build
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

demo: programs
	@sh examples/demo build

check: programs
	@tools/deps check
	ctest --test-dir build --output-on-failure -j $(JOBS)
	cmake -S . -B build/asan -DIPSIFT_SANITIZE=ON >/dev/null
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)
	CXX=clang++ cmake -S . -B build/fuzz -DIPSIFT_FUZZ=ON >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	ctest --test-dir build/fuzz --output-on-failure -j $(JOBS)

install: programs
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)" --strip

bench: programs
	@tools/deps check
	for b in bench/relaytap bench/resolver bench/ipsift; do [ -x $$b ] && $$b build; done

clean:
	rm -rf build

.PHONY: all programs demo check install bench clean

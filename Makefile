# SPDX-License-Identifier: MIT
# DRAVN: `make run` builds and starts the program, `make test` runs every test.
# Both install what is missing from Debian's packages first.

MAKEFLAGS += --no-print-directory

BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all setup setup-test build program run install package windows test test-windows test-asan soak demo bench waveform screenshots clean

all: build

setup:
	@sh scripts/setup.sh

setup-test:
	@sh scripts/setup.sh test

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Only what running the program needs: dravn and the line library it loads,
# none of the tests, guests and benchmarks that `build` makes too.
program: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target dravn tamix

run: program
	$(BUILD)/bin/dravn

# Installs under PREFIX (default /usr/local): program, library, header,
# pkg-config file, CMake package, menu entry, icons, manual pages.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian packages dravn, libtamix1, libtamix-dev and tamix-tools in build/package/,
# built with dpkg-buildpackage from a copy of the checkout.
package:
	@sh scripts/setup.sh package
	sh scripts/build-packages.sh . $(BUILD)/package

# The line library and its tools for Windows, cross-built with MinGW-w64,
# 64-bit in build/windows/ and 32-bit (stdcall routines) in
# build/windows/x86/: each bin/ holds tamix.dll and the tools, ready to copy
# to a Windows machine, and tamix-VERSION-windows-x64-sdk.zip (x86-sdk.zip)
# is what a C program on Windows builds against.
#
# Then DRAVN itself against a Qt for Windows built once for each from
# Debian's qt6-base source into ~/.cache/dravn (a few minutes each the first
# time): each bin/ also runs dravn.exe, and each build gets
# dravn-VERSION-windows-ARCH.zip (that folder) and an installer.
WINDOWS_BUILD ?= $(BUILD)/windows
WINDOWS_X86_BUILD ?= $(WINDOWS_BUILD)/x86
windows:
	@sh scripts/setup.sh windows
	started=$$(date +%s) && \
	$(call windows_build,x64,$(WINDOWS_BUILD),cmake/mingw-w64.cmake) && \
	$(call windows_build,x86,$(WINDOWS_X86_BUILD),cmake/mingw-w64-i686.cmake) && \
	echo "Windows build: $$(( $$(date +%s) - started )) s in all, Qt included"

# One Windows build: architecture, build folder, toolchain file.
windows_build = qt=$$(WINDOWS_ARCH=$(1) JOBS=$(JOBS) sh scripts/build-qt-windows.sh) && \
	cmake -S . -B $(2) -DCMAKE_TOOLCHAIN_FILE=$(3) \
	    -DCMAKE_BUILD_TYPE=Release -DDRAVN_PROGRAM=ON -DCMAKE_PREFIX_PATH="$$qt" && \
	cmake --build $(2) -j $(JOBS) && \
	cmake --build $(2) --target windows-sdk && \
	sh scripts/package-windows.sh $(2) "$$qt"

demo: program
	TAMIX_COM1=virtual TAMIX_COM2=virtual TAMIX_TRACE=- $(BUILD)/bin/dravn

# Every test, the Windows ones (label windows: tamix.dll under Wine, also on
# the 8250 driver in QEMU) among them, on the Windows build of make windows.
test: setup-test windows $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS); status=$$?; \
	    $(WINDOWS_TIME); exit $$status
	$(MAKE) test-asan

# The Windows tests alone.
test-windows: setup-test windows $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tamix tamix_client tst_clientlibrary tst_windevices wine_uart_init
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L windows; status=$$?; \
	    $(WINDOWS_TIME); exit $$status

# How long the Windows tests of the last ctest run took, from its record.
WINDOWS_TIME = awk '/^windows_/ { seconds += $$3; tests++ } \
	END { if (tests) printf "Windows tests: %d, %.0f s in all\n", tests, seconds }' \
	Testing/Temporary/CTestCostData.txt

# The unit tests again, with address and undefined-behaviour sanitizers.
test-asan: setup-test
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DDRAVN_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# The long runs: 10,000 port clicks, a minute of alternation, a 10 s hangup.
soak: setup-test build
	cd $(BUILD) && DRAVN_SOAK=1 ctest --output-on-failure -V -R faults > soak.log 2>&1; \
	    status=$$?; grep -v propagateSizeHints soak.log; exit $$status

# Pictures of the window and its messages for the README, and of
# "Schnittstellen zuordnen" with an adapter just plugged in (on a machine of
# ptys that stands at /sys and /dev in a mount namespace: needs root).
# "Schnittstellen zuordnen" under Wine: DRAVN_PORTS_SCREENSHOT=$(CURDIR)/docs/ports-window-windows.png
# with the windows_installer test.
screenshots: setup-test build
	python3 scripts/screenshots.py $(BUILD) docs
	python3 tests/ports/ports_test.py $(BUILD)/tests/bin/portswindow_machine $(BUILD)/bin/tamix-lines \
	    docs/ports-window.png

# Debian's Python, which has Debian's matplotlib, for the plots.
PLOT_PYTHON ?= $(shell [ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)

# Timing of the ticks beside reference timers; runs for a few minutes.
# Writes its table, every interval's error and a plot of them to BENCH_OUT,
# and before them the slowest traced calls while the trace cannot be
# written; then the cost of OPENCOM on a machine full of processes.
BENCH_OUT ?= $(BUILD)/bench
bench: setup-test build windows
	@mkdir -p $(BENCH_OUT)
	$(BUILD)/bench/trace-bench > $(BENCH_OUT)/trace.txt; \
	    status=$$?; cat $(BENCH_OUT)/trace.txt; exit $$status
	QT_QPA_PLATFORM=offscreen LD_LIBRARY_PATH=$(CURDIR)/$(BUILD)/tests/recorder \
	    $(BUILD)/bench/dravn-bench $(TICKS) --csv $(BENCH_OUT)/intervals.csv > $(BENCH_OUT)/timing.txt; \
	    status=$$?; cat $(BENCH_OUT)/timing.txt; exit $$status
	$(PLOT_PYTHON) scripts/plot-timing.py $(BENCH_OUT)/intervals.csv $(BENCH_OUT)/timing.png
	$(BUILD)/bench/rfc2217-bench $(CURDIR) $(CURDIR)/$(BUILD)/rfc2217-cache/unpacked/usr/sbin/ser2net \
	    > $(BENCH_OUT)/rfc2217.txt; status=$$?; cat $(BENCH_OUT)/rfc2217.txt; exit $$status
	@# What a fresh OPENCOM costs with 2000 extra processes of 30 descriptors
	@# (runs alone too: build/bench/tamix-opencom-bench --help).
	$(BUILD)/bench/tamix-opencom-bench > $(BENCH_OUT)/opencom.txt; \
	    status=$$?; cat $(BENCH_OUT)/opencom.txt; exit $$status
	@# tamix-lines.exe --alternate 10ms under Wine beside a plain waitable-timer loop.
	sh bench/windows/wine-bench.sh $(WINDOWS_BUILD) > $(BENCH_OUT)/wine.txt; \
	    status=$$?; cat $(BENCH_OUT)/wine.txt; exit $$status
	@# dravn.exe's own tick under Wine beside the same loop.
	python3 bench/windows/dravn_tick_bench.py $(WINDOWS_BUILD) > $(BENCH_OUT)/wine-dravn.txt; \
	    status=$$?; cat $(BENCH_OUT)/wine-dravn.txt; exit $$status
	@echo "Wrote $(BENCH_OUT)/trace.txt, timing.txt, timing.png, rfc2217.txt, opencom.txt, wine.txt and wine-dravn.txt"

# The README's waveform: DRAVN at 10 ms on the virtual port, recorded as a VCD.
waveform: setup-test build
	$(PLOT_PYTHON) scripts/waveform.py $(BUILD) docs

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

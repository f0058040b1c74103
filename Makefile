# Every target makes its own virtualenv and installs what it needs.
PYTHON ?= python3
VENV := .venv
PIP_FLAGS := --disable-pip-version-check -q

# The C++ compiler, as in `CXX=clang++ make test`. The builds below that take it give each
# compiler a build directory and virtualenv of its own: a build directory keeps the
# compiler it was first configured with.
export CXX
COMPILER := $(notdir $(lastword $(CXX)))
# The project's own builds: warnings are errors (never in a plain pip install), the test
# hooks that let the suite run every kernel on every exp/log path, and the C++ test programs
# (tests/core) built beside the module with its flags. The suite finds those in the build
# directory named by VASKEL_BUILD_DIR (tests/cmake_build.py).
TEST_BUILD := -Ccmake.define.VASKEL_WERROR=ON -Ccmake.define.VASKEL_TEST_HOOKS=ON \
	-Ccmake.define.VASKEL_BUILD_TESTS=ON

.PHONY: test test-portable test-libm-public test-matrix test-arm64 wheel demo bench asan dev \
	format tables clean

$(VENV)/%/.created:
	$(PYTHON) -m venv $(VENV)/$*
	$(VENV)/$*/bin/pip install $(PIP_FLAGS) --upgrade pip
	touch $@

# $(call suite,NAME,CMAKE OPTIONS): the package built with TEST_BUILD and the options into
# build/NAME and installed into the virtualenv .venv/NAME, then the whole test suite there
# (PYTEST_ARGS: other pytest arguments instead, run in tests/).
define suite
	$(VENV)/$(1)/bin/pip install $(PIP_FLAGS) -Cbuild-dir=build/$(1)/{wheel_tag} $(TEST_BUILD) \
	    $(2) ".[test]"
	cd tests && VASKEL_BUILD_DIR=$(CURDIR)/build/$(1) ../$(VENV)/$(1)/bin/python -m pytest -q -p no:cacheprovider $(or $(PYTEST_ARGS),.)
endef

# The whole test suite against the package installed from this tree.
test: $(VENV)/test-$(COMPILER)/.created
	$(call suite,test-$(COMPILER))

# The whole suite against a build of the portable path only, with no instruction-set code:
# what a CPU without x86 (arm64) compiles and runs, here on x86-64.
test-portable: $(VENV)/portable-$(COMPILER)/.created
	$(call suite,portable-$(COMPILER),-Ccmake.define.VASKEL_PORTABLE=ON)

# The whole suite against a build that leaves GNU libc's inner exp and log routines alone,
# as on a C library without them (macOS, musl): the public exp and log on the scalar path,
# the vector paths only where their self-check passes against them.
test-libm-public: $(VENV)/libm-public-$(COMPILER)/.created
	$(call suite,libm-public-$(COMPILER),-Ccmake.define.VASKEL_LIBM_INNER=OFF)
	! grep -q __exp_finite build/libm-public-$(COMPILER)/*/cfunc*.so

# The suite on every Python from 3.8 to 3.13 found (pyenv's interpreters), each with the
# oldest and the newest NumPy it can install; a table of the results at the end.
# MATRIX=corners: the oldest Python with the oldest NumPy and the newest with the newest.
MATRIX ?= all
test-matrix:
	$(PYTHON) tools/test_matrix.py --matrix $(MATRIX) $(if $(PYTEST_ARGS),--pytest-args "$(PYTEST_ARGS)")

# The suite on arm64 (aarch64), emulated: a Debian root under ARM64_ROOT, run with
# qemu-user-static through binfmt_misc (tools/test_arm64.sh).
ARM64_ROOT ?= /var/tmp/vaskel-arm64-bookworm
test-arm64:
	ARM64_ROOT=$(ARM64_ROOT) tools/test_arm64.sh $(PYTEST_ARGS)

# A release wheel repaired by auditwheel to the lowest manylinux tag it allows, then
# installed in a fresh virtualenv without a compiler on PATH, where the README examples
# and the suite run against it (tools/wheel.sh). The wheel lands in build/wheel/dist.
wheel:
	PYTHON=$(PYTHON) tools/wheel.sh

# The main job: a synthetic model decoded with every function.
demo: $(VENV)/demo/.created
	$(VENV)/demo/bin/pip install $(PIP_FLAGS) ".[demo]"
	$(VENV)/demo/bin/python examples/demo.py $(DEMO_ARGS)

# The demo's panel, targets and map as files (examples/files.py; FILES_ARGS for its options),
# and the command line that decodes them (the README's quick start), in that virtualenv.
.PHONY: files
files: $(VENV)/demo/.created
	$(VENV)/demo/bin/pip install $(PIP_FLAGS) ".[demo,cli]"
	$(VENV)/demo/bin/python examples/files.py $(FILES_ARGS)

# The copying models (vaskel.copying) against lshmm on panels simulated with
# msprime (500 and 2000 haplotypes, two parameter settings); fails on any
# disagreement and prints the table (tools/peers.py; PEERS_ARGS for its options).
.PHONY: peers
peers: $(VENV)/peers/.created
	$(VENV)/peers/bin/pip install $(PIP_FLAGS) ".[peers]"
	$(VENV)/peers/bin/python tools/peers.py $(PEERS_ARGS)

# Timings against peers and lower bounds, then peak memory; results in bench/out/.
bench: $(VENV)/bench/.created
	$(VENV)/bench/bin/pip install $(PIP_FLAGS) ".[bench]"
	mkdir -p bench/out
	$(VENV)/bench/bin/python bench/run.py --json bench/out/bench.json --png bench/out/bench.png $(BENCH_ARGS)
	$(VENV)/bench/bin/python bench/memory.py --json bench/out/memory.json
	$(VENV)/bench/bin/python bench/copying_memory.py --json bench/out/copying_memory.json

# Cohorts (vaskel.cohort): queries per second against the number of worker
# processes on a simulated panel of 2000 haplotypes x ~41,000 sites, parallel
# efficiency, peak memory per worker, and lshmm's time per query on the same
# panel (bench/cohort.py; BENCH_COHORT_ARGS for its options).
.PHONY: bench-cohort
bench-cohort: $(VENV)/bench-cohort/.created
	$(VENV)/bench-cohort/bin/pip install $(PIP_FLAGS) ".[cohort,peers]"
	mkdir -p bench/out
	$(VENV)/bench-cohort/bin/python bench/cohort.py --json bench/out/cohort.json $(BENCH_COHORT_ARGS)

# Reading a panel (msprime, 2000 haplotypes x ~41,000 sites) written as a tree sequence,
# a bgzipped VCF, a BCF and a VCF-Zarr store into a HaplotypeSet: time and peak memory of
# each, with ratios to the tree sequence (bench/read_speed.py; BENCH_READ_ARGS for its options).
.PHONY: bench-read
bench-read: $(VENV)/bench-read/.created
	$(VENV)/bench-read/bin/pip install $(PIP_FLAGS) ".[bench-read]"
	mkdir -p bench/out
	$(VENV)/bench-read/bin/python bench/read_speed.py --json bench/out/read_speed.json $(BENCH_READ_ARGS)

# The copying-model engine on the panel in bits (vaskel.decode) against decode_query on a
# simulated panel of 2000 haplotypes x ~24,000 sites: ns per state x site x query per core
# for its posterior passes, its Viterbi path and the whole decode on 1, 4 and 8 threads,
# peak memory per case (bench/engine.py; BENCH_ENGINE_ARGS for its options).
.PHONY: bench-engine
bench-engine: $(VENV)/bench-engine/.created
	$(VENV)/bench-engine/bin/pip install $(PIP_FLAGS) ".[demo]"
	mkdir -p bench/out
	$(VENV)/bench-engine/bin/python bench/engine.py --json bench/out/engine.json $(BENCH_ENGINE_ARGS)

# The whole test suite against the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer; any sanitizer report fails (tools/run_asan.sh).
# Its own build directory, so that the sanitizer option never leaks into `test`.
asan: $(VENV)/asan/.created
	$(VENV)/asan/bin/pip install $(PIP_FLAGS) -Cbuild-dir=build/asan-$(COMPILER) \
	    -Ccmake.build-type=RelWithDebInfo -Ccmake.define.VASKEL_SANITIZE=ON $(TEST_BUILD) ".[test]"
	VASKEL_BUILD_DIR=$(CURDIR)/build/asan-$(COMPILER) tools/run_asan.sh $(VENV)/asan/bin/python \
	    $(ASAN_ARGS)

# The test suite (VALGRIND_ARGS: other pytest arguments; the default is a
# representative subset) under valgrind memcheck: invalid accesses, uses of
# uninitialised values and definite leaks in the module (tools/run_valgrind.sh).
.PHONY: valgrind
valgrind: $(VENV)/valgrind/.created
	$(VENV)/valgrind/bin/pip install $(PIP_FLAGS) -Cbuild-dir=build/valgrind-$(COMPILER) \
	    -Ccmake.build-type=RelWithDebInfo $(TEST_BUILD) ".[test]"
	VASKEL_BUILD_DIR=$(CURDIR)/build/valgrind-$(COMPILER) tools/run_valgrind.sh \
	    $(VENV)/valgrind/bin/python $(VALGRIND_ARGS)

# Development build: the extension built in place under package/vaskel, for
# PYTHONPATH=package (DEV_BUILD and DEV_PKG choose other places).
DEV_BUILD ?= build/dev
DEV_PKG ?= package
dev:
	cmake -S . -B $(DEV_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVASKEL_WERROR=ON \
	    -DVASKEL_TEST_HOOKS=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(DEV_BUILD)
	mkdir -p $(DEV_PKG)/vaskel
	cp $(DEV_BUILD)/cfunc*.so $(DEV_BUILD)/_engine*.so $(DEV_PKG)/vaskel/
	[ "$(DEV_PKG)" = package ] || cp package/vaskel/*.py package/vaskel/*.pyi package/vaskel/py.typed $(DEV_PKG)/vaskel/

# Every C++ file of the repository (the .inc kernel files too) in the style of .clang-format
# (one clang-format release, so that the result does not change with the newest one);
# the generated tables are left as the generator writes them.
format: $(VENV)/format/.created
	$(VENV)/format/bin/pip install $(PIP_FLAGS) clang-format==23.1.5
	git ls-files -z -- '*.cpp' '*.hpp' '*.inc' ':!core/vmath/libm_tables.inc' | \
	    xargs -0 $(VENV)/format/bin/clang-format -i

# The exp and log tables of core/vmath, written again from the committed data
# (tools/data/libm-exp-log-tables.txt); the result is committed and must not change.
tables:
	$(PYTHON) tools/gen_libm_tables.py tools/data/libm-exp-log-tables.txt -o core/vmath/libm_tables.inc

clean:
	rm -rf build $(VENV) package/vaskel/*.so

# Every target makes its own virtualenv and installs what it needs.
PYTHON ?= python3
VENV := .venv
PIP_FLAGS := --disable-pip-version-check -q

.PHONY: test demo bench asan dev format clean

$(VENV)/%/.created:
	$(PYTHON) -m venv $(VENV)/$*
	$(VENV)/$*/bin/pip install $(PIP_FLAGS) --upgrade pip
	touch $@

# The whole test suite against the package installed from this tree.
test: $(VENV)/test/.created
	$(VENV)/test/bin/pip install $(PIP_FLAGS) -Ccmake.define.VASKEL_TEST_HOOKS=ON ".[test]"
	cd tests && ../$(VENV)/test/bin/python -m pytest -q -p no:cacheprovider .

# The main job: a synthetic model decoded with every function.
demo: $(VENV)/demo/.created
	$(VENV)/demo/bin/pip install $(PIP_FLAGS) ".[demo]"
	$(VENV)/demo/bin/python examples/demo.py $(DEMO_ARGS)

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

# The whole test suite against the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer; any sanitizer report fails (tools/run_asan.sh).
# Its own build directory, so that the sanitizer option never leaks into `test`.
asan: $(VENV)/asan/.created
	$(VENV)/asan/bin/pip install $(PIP_FLAGS) -Cbuild-dir=build/asan \
	    -Ccmake.build-type=RelWithDebInfo -Ccmake.define.VASKEL_SANITIZE=ON \
	    -Ccmake.define.VASKEL_TEST_HOOKS=ON ".[test]"
	tools/run_asan.sh $(VENV)/asan/bin/python $(ASAN_ARGS)

# The test suite (VALGRIND_ARGS: other pytest arguments; the default is a
# representative subset) under valgrind memcheck: invalid accesses, uses of
# uninitialised values and definite leaks in the module (tools/run_valgrind.sh).
.PHONY: valgrind
valgrind: $(VENV)/valgrind/.created
	$(VENV)/valgrind/bin/pip install $(PIP_FLAGS) -Cbuild-dir=build/valgrind \
	    -Ccmake.build-type=RelWithDebInfo -Ccmake.define.VASKEL_TEST_HOOKS=ON ".[test]"
	tools/run_valgrind.sh $(VENV)/valgrind/bin/python $(VALGRIND_ARGS)

# Development build: the extension built in place under package/vaskel, for
# PYTHONPATH=package (DEV_BUILD and DEV_PKG choose other places).
DEV_BUILD ?= build/dev
DEV_PKG ?= package
dev:
	cmake -S . -B $(DEV_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVASKEL_TEST_HOOKS=ON \
	    -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(DEV_BUILD)
	mkdir -p $(DEV_PKG)/vaskel
	cp $(DEV_BUILD)/cfunc*.so $(DEV_PKG)/vaskel/
	[ "$(DEV_PKG)" = package ] || cp package/vaskel/*.py package/vaskel/cfunc.pyi package/vaskel/py.typed $(DEV_PKG)/vaskel/

format: $(VENV)/format/.created
	$(VENV)/format/bin/pip install $(PIP_FLAGS) clang-format
	$(VENV)/format/bin/clang-format -i core/*.hpp core/*.cpp package/vaskel/cfunc/*.hpp \
	    package/vaskel/cfunc/*.cpp bench/*.cpp tests/core/*.hpp tests/core/*.cpp

clean:
	rm -rf build $(VENV) package/vaskel/*.so

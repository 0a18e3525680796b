"""The runs commands on the group itself, against SQLite and PostgreSQL stores."""

from __future__ import annotations

import json

import pytest
from click.testing import CliRunner
from sqlalchemy import create_engine, text

from store_support import make_result
from zentra_lumara_gov.store import RunStore
from zentra_lumara_gov.store.commands import runs


@pytest.fixture(params=["sqlite", "postgresql"])
def stored(request, tmp_path):
    """A store holding a baseline, an unchanged rerun and a regressed candidate; their ids."""
    if request.param == "sqlite":
        url = f"sqlite:///{tmp_path / 'runs.db'}"
    else:
        url = request.getfixturevalue("postgres").database()
    baseline = make_result(records=200, metrics=2, seed=5, tags={"model": "a"})
    rerun = make_result(records=200, metrics=2, seed=5, tags={"model": "a"})
    regressed = make_result(records=200, metrics=2, seed=5, tags={"model": "b"})
    for record in regressed.metrics_result[0].record_level_metrics:
        if record.value is not None:
            record.value = max(0.0, record.value - 0.3)
    with RunStore(url) as store:
        for result in (baseline, rerun, regressed):
            store.add(result)
    return url, [result.run.run_id for result in (baseline, rerun, regressed)]


def _invoke(*arguments):
    return CliRunner().invoke(runs, list(arguments), catch_exceptions=False)


def test_list_show_and_filters(stored):
    url, (baseline, rerun, regressed) = stored
    listed = _invoke("list", "--store", url)
    assert listed.exit_code == 0
    lines = listed.stdout.splitlines()
    assert [line.split()[0] for line in lines[1:]] == [regressed, rerun, baseline]
    assert "model=b" in lines[1]
    tagged = _invoke("list", "--store", url, "--tag", "model=a", "--json")
    rows = [json.loads(line) for line in tagged.stdout.splitlines()]
    assert [row["run_id"] for row in rows] == [rerun, baseline]
    assert rows[0]["tags"] == {"model": "a"} and rows[0]["records"] == 200
    shown = _invoke("show", "--store", url, baseline[:20])
    assert shown.exit_code == 0
    with RunStore(url) as store:
        assert f"digest     {store.digest(baseline)}" in shown.stdout
    assert "metric_0" in shown.stdout and "metric_1" in shown.stdout


@pytest.mark.parametrize(("pair", "flags", "exit_code", "regressions"), [
    ((0, 1), [], 0, "regressions: none"),
    ((0, 1), ["--fail-on-regression"], 0, "regressions: none"),
    ((0, 2), [], 0, "regressions: metric_0/tallyx/m"),
    ((0, 2), ["--fail-on-regression"], 1, "regressions: metric_0/tallyx/m"),
    ((0, 2), ["--fail-on-regression", "--tolerance", "0.5"], 0, "regressions: none"),
    ((2, 0), ["--fail-on-regression"], 0, "regressions: none"),
])
def test_compare(stored, tmp_path, pair, flags, exit_code, regressions):
    url, ids = stored
    page = tmp_path / "comparison.html"
    outcome = CliRunner().invoke(runs, ["compare", "--store", url, ids[pair[0]], ids[pair[1]], "--out", str(page),
                                        *flags])
    assert outcome.exit_code == exit_code
    assert outcome.stdout.splitlines()[-1] == regressions
    assert "<h1>Run comparison</h1>" in page.read_text()


def test_verify_sign_and_tampering(stored, tmp_path):
    url, (baseline, rerun, regressed) = stored
    key = tmp_path / "reviewer.pem"
    assert _invoke("keygen", str(key)).exit_code == 0
    assert _invoke("keygen", str(key)).exit_code == 2
    signed = _invoke("sign", "--store", url, rerun, "--key", str(key), "--by", "Ada", "--note", "ok")
    assert signed.exit_code == 0 and f"signed off run {rerun}" in signed.stdout
    verified = _invoke("verify", "--store", url)
    assert (verified.exit_code, verified.stdout.strip()) == (
        0, "verified 3 runs and 1 sign-offs: the chain is unbroken")
    engine = create_engine(url)
    with engine.begin() as connection:
        connection.execute(text(f"UPDATE metric_aggregates SET value = 0.99 WHERE run_id = '{rerun}'"))
    engine.dispose()
    broken = _invoke("verify", "--store", url)
    assert broken.exit_code == 1
    assert broken.stderr.startswith(f"verify failed: run {rerun}: content differs")


@pytest.mark.parametrize(("arguments", "message"), [
    (["show", "no-such-run"], "no run 'no-such-run'"),
    (["sign", "no-such-run", "--key", "{key}", "--by", "Ada"], "no run 'no-such-run'"),
    (["list", "--tag", "model"], "a tag is KEY=VALUE"),
    (["list", "--since", "yesterday-ish"], "bad --since or --until"),
    (["compare", "{first}", "no-such-run"], "no run 'no-such-run'"),
    (["compare", "{first}", "{first}", "--out", "x.txt"], "--out must end in .html, .csv or .json"),
])
def test_usage_problems_exit_2(stored, tmp_path, arguments, message):
    url, ids = stored
    key = tmp_path / "k.pem"
    CliRunner().invoke(runs, ["keygen", str(key)])
    filled = [argument.format(key=key, first=ids[0]) for argument in arguments]
    outcome = CliRunner().invoke(runs, [filled[0], "--store", url, *filled[1:]])
    assert outcome.exit_code == 2
    assert message in outcome.stderr


def test_a_store_that_cannot_be_opened_is_named_without_its_password(postgres):
    url = f"postgresql://auditor:hunter2@127.0.0.1:{postgres.port}/no_such_database"
    outcome = CliRunner().invoke(runs, ["list", "--store", url])
    assert outcome.exit_code == 2
    assert "cannot open the run store postgresql+psycopg://auditor:***@127.0.0.1" in outcome.stderr
    assert "hunter2" not in outcome.stderr

"""The run record: time-ordered ids, the canonical table fingerprint, lineage without secrets."""

from __future__ import annotations

import datetime as dt
import hashlib
import json
import uuid

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from zentra_lumara_gov.config import GenAIConfiguration
from zentra_lumara_gov.entities.credentials import AzureOpenAICredentials, OpenAICredentials
from zentra_lumara_gov.entities.foundation_model import AzureOpenAIModelProvider, FoundationModel, OpenAIModelProvider
from zentra_lumara_gov.entities.llm_judge import LLMJudge
from zentra_lumara_gov.entities.metric_threshold import MetricThreshold
from zentra_lumara_gov.metrics.detection_metrics import KeywordMetric
from zentra_lumara_gov.metrics.faithfulness import FaithfulnessMetric
from zentra_lumara_gov.run_record import (
    RunRecord,
    TableDigest,
    canonical_json,
    digest_table,
    git_commit,
    is_secret_key,
    uuid7,
    uuid7_time,
    without_secrets,
)

UTC = dt.timezone.utc

NORMALISED = [
    (None, "null"),
    (float("nan"), "null"),
    (pd.NA, "null"),
    (pd.NaT, "null"),
    (np.int64(7), "7"),
    (np.float32(0.5), "0.5"),
    (2.0, "2"),
    (np.float64(3.0), "3"),
    (0.25, "0.25"),
    (float("inf"), '"Infinity"'),
    (-np.inf, '"-Infinity"'),
    (np.bool_(True), "true"),
    (False, "false"),
    ("é\n", '"é\\n"'),
    (np.array([1, 2]), "[1,2]"),
    ((1, "a"), '[1,"a"]'),
    ({"b": 1, "a": [np.int8(2)]}, '{"a":[2],"b":1}'),
    (b"\x01\xff", '"01ff"'),
    (pd.Timestamp("2024-01-02 03:04:05", tz="Europe/Paris"), '"2024-01-02T02:04:05+00:00"'),
    (dt.date(2024, 5, 6), '"2024-05-06"'),
    (uuid.UUID(int=1), '"00000000-0000-0000-0000-000000000001"'),
]


@pytest.mark.parametrize(("value", "expected"), NORMALISED)
def test_cells_take_their_documented_canonical_form(value, expected):
    assert canonical_json(value) == expected


def test_fingerprint_is_the_sha256_of_the_documented_record_hashes():
    table = pd.DataFrame({"b": [1, None], "a": ["x", "y"]})
    rows = ['{"a":"x","b":1}', '{"a":"y","b":null}']
    digest = digest_table(table, input_columns=["a"])
    assert digest.record_hashes == [hashlib.sha256(row.encode()).hexdigest()[:32] for row in rows]
    assert digest.fingerprint == hashlib.sha256("".join(digest.record_hashes).encode()).hexdigest()
    assert digest.record_ids == ["0", "1"]
    assert digest.input_hashes == [hashlib.sha256(text.encode()).hexdigest()[:32] for text in ('{"a":"x"}', '{"a":"y"}')]


cells = st.one_of(st.none(), st.integers(-10**6, 10**6), st.text(max_size=8),
                  st.lists(st.text(max_size=3), max_size=3))


@settings(max_examples=150, deadline=None)
@given(st.lists(st.tuples(st.integers(-1000, 1000) | st.none(), st.text(max_size=10), cells), min_size=1, max_size=12),
       st.permutations(["n", "s", "o"]))
def test_fingerprint_ignores_column_order_and_dtypes(rows, order):
    plain = pd.DataFrame(rows, columns=["n", "s", "o"])
    other = plain[order].copy()
    other["n"] = other["n"].astype("Int64")  # nullable integers, where pandas made floats
    other["s"] = other["s"].astype("string")
    assert digest_table(other, ["s"]) == digest_table(plain, ["s"])
    cut = len(rows) // 2
    parts = TableDigest.concat([digest_table(plain.iloc[:cut], ["s"]), digest_table(plain.iloc[cut:], ["s"])])
    assert parts.model_copy(update={"record_ids": digest_table(plain).record_ids}) == digest_table(plain, ["s"])
    changed = plain.copy()
    changed.loc[0, "s"] = changed.loc[0, "s"] + "!"
    assert digest_table(changed).fingerprint != digest_table(plain).fingerprint


def test_run_ids_are_version_7_and_strictly_increasing():
    ids = [uuid7() for _ in range(5000)]
    assert all(value.version == 7 and value.variant == uuid.RFC_4122 for value in ids)
    assert ids == sorted(ids) and len(set(ids)) == len(ids)
    made = uuid7_time(ids[0])
    assert abs((dt.datetime.now(UTC) - made).total_seconds()) < 5


@pytest.mark.parametrize(("name", "secret"), [
    ("api_key", True), ("apikey", True), ("provider_api_key", True), ("password", True),
    ("aws_secret_access_key", True), ("aws_session_token", True), ("aws_access_key_id", True),
    ("credentials_path", True), ("Authorization", True),
    ("url", False), ("model_id", False), ("key_column", False), ("tokens_used", False), ("keywords", False),
])
def test_secret_names(name, secret):
    assert is_secret_key(name) is secret


def test_urls_lose_their_user_and_password():
    assert without_secrets({"url": "https://bob:hunter2@host/x", "list": ["postgresql://u:p@h/db"]}) == {
        "url": "https://host/x", "list": ["postgresql://h/db"]}


class _Client:
    is_korp = False
    service_instance_id = "instance-9"

    class credentials:  # noqa: N801 - stands for the client's credentials record
        url = "https://gov.example"
        api_key = "GOV-SECRET-KEY"
        version = None


def _begun(table=None, **kwargs):
    judge = LLMJudge(model=FoundationModel(model_id="judge-1", provider=AzureOpenAIModelProvider(
        credentials=AzureOpenAICredentials(api_key="AZURE-SECRET", url="https://az.example"))))
    configuration = GenAIConfiguration(llm_judge=judge)
    metrics = [
        FaithfulnessMetric(thresholds=[MetricThreshold(type="lower_limit", value=0.6)]),
        KeywordMetric(keywords=["x"], thresholds=[MetricThreshold(type="upper_limit", value=0)]),
        FaithfulnessMetric(method="llm_as_judge", llm_judge=LLMJudge(model=FoundationModel(
            model_id="gpt-judge", provider=OpenAIModelProvider(credentials=OpenAICredentials(api_key="OPENAI-SECRET"))))),
    ]
    if table is None:
        table = pd.DataFrame({"record_id": ["r1", "r2"], "question": ["q1", "q2"], "answer": ["a", "b"]})
    return RunRecord.begin(table, configuration, metrics, api_client=_Client(), **kwargs)


def test_begin_records_lineage_and_never_a_secret(tmp_path):
    source = tmp_path / "data.csv"
    source.write_text("record_id,question\n")
    run = _begun(source=source, tags={"model": "m", "version": 3})
    text = run.model_dump_json()
    for secret in ("GOV-SECRET-KEY", "AZURE-SECRET", "OPENAI-SECRET"):
        assert secret not in text
    assert run.status == "running" and run.started_at.tzinfo is not None
    assert run.tags == {"model": "m", "version": "3"}
    assert (run.data_source.kind, run.data_source.path, run.data_source.size) == ("file", str(source), 19)
    assert run.record_ids == ["r1", "r2"] and len(run.record_hashes) == 2
    assert [(m.name, m.provider, m.method) for m in run.metrics] == [
        ("faithfulness", "tallyx", "sentence_bert_mini_lm"), ("keyword", "detectors", None),
        ("faithfulness", "tallyx", "llm_as_judge")]
    assert [(t.type, t.value, t.direction) for t in run.metrics[1].thresholds] == [
        ("upper_limit", 0.0, "lower_is_better")]
    assert run.metrics[1].parameters["keywords"] == ["x"]
    assert [(s.role, s.kind, s.url, s.model_id) for s in run.services] == [
        ("governance", "hosted", "https://gov.example", None),
        ("judge", "azure_openai", "https://az.example", "judge-1"),
        ("judge", "openai", None, "gpt-judge"),
    ]
    assert RunRecord.model_validate_json(text) == run


def test_end_closes_the_record_with_counts():
    from zentra_lumara_gov.entities.evaluation_result import (
        AggregateMetricResult, MetricsEvaluationResult, RecordMetricResult)

    run = _begun()
    records = [RecordMetricResult(name="faithfulness", display_name="F", method="sentence_bert_mini_lm",
                                  provider="tallyx", value=value, record_id=rid)
               for rid, value in (("r1", 0.5), ("r2", None))]
    result = MetricsEvaluationResult(metrics_result=[AggregateMetricResult.create(records)])
    ended = run.end(result, "interrupted", error=KeyboardInterrupt())
    assert ended.run_id == run.run_id and ended.status == "interrupted"
    assert ended.finished_at >= ended.started_at
    assert ended.counts == {"records": 2, "metrics": 3, "metric_results": 1, "record_results": 2,
                            "failed_record_results": 1, "failed_metrics": 0}
    assert ended.error == "KeyboardInterrupt: "
    with pytest.raises(ValueError, match="not 'running'"):
        run.end(result, "running")
    with pytest.raises(ValueError, match="time zone"):
        RunRecord(started_at=dt.datetime(2024, 1, 1))


def _fake_repository(root, layout):
    git = root / ".git"
    sha = "a" * 40
    if layout == "detached":
        git.mkdir(); (git / "HEAD").write_text(sha + "\n")
    elif layout == "loose":
        (git / "refs/heads").mkdir(parents=True); (git / "HEAD").write_text("ref: refs/heads/main\n")
        (git / "refs/heads/main").write_text(sha + "\n")
    elif layout == "packed":
        git.mkdir(); (git / "HEAD").write_text("ref: refs/heads/main\n")
        (git / "packed-refs").write_text(f"# pack-refs\n{sha} refs/heads/main\n")
    elif layout == "worktree":
        common = root / "main.git"
        (common / "worktrees/wt").mkdir(parents=True)
        (common / "refs/heads").mkdir(parents=True)
        (common / "refs/heads/topic").write_text(sha + "\n")
        (common / "worktrees/wt/HEAD").write_text("ref: refs/heads/topic\n")
        (common / "worktrees/wt/commondir").write_text("../..\n")
        git.write_text(f"gitdir: {common / 'worktrees/wt'}\n")
    elif layout == "unborn":
        git.mkdir(); (git / "HEAD").write_text("ref: refs/heads/main\n")
    return None if layout in ("unborn", "none") else sha


@pytest.mark.parametrize("layout", ["detached", "loose", "packed", "worktree", "unborn", "none"])
def test_git_commit_is_read_from_the_work_tree(tmp_path, layout):
    expected = _fake_repository(tmp_path, layout)
    inner = tmp_path / "sub" / "dir"
    inner.mkdir(parents=True)
    assert git_commit(inner) == expected


def test_digest_fields_leave_the_record_columns_to_the_rows():
    run = _begun()
    fields = run.digest_fields
    assert "record_hashes" not in fields and fields["run_id"] == run.run_id
    assert json.loads(json.dumps(fields)) == fields
    assert run.record_hash_table() == {
        rid: (rh, ih) for rid, rh, ih in zip(run.record_ids, run.record_hashes, run.input_hashes)}


def test_a_result_carries_its_run_into_its_json():
    from zentra_lumara_gov.entities.evaluation_result import MetricsEvaluationResult
    from zentra_lumara_gov.run_record import with_run

    run = _begun().end(None, "failed", error="ValueError: no records")
    plain = MetricsEvaluationResult()
    recorded = with_run(plain, run, digest="d" * 64)
    assert recorded.run is run and plain.run is None
    again = MetricsEvaluationResult.model_validate_json(recorded.to_json())
    assert (again.run, again.digest) == (run, "d" * 64)
    assert with_run(recorded, run.end(None, "interrupted")).run.status == "interrupted"
    assert (run.status, run.error, run.counts["record_results"]) == ("failed", "ValueError: no records", 0)

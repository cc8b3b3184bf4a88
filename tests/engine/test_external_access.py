"""The engine's functions that read a file named in the query keep to DuckDB's enable_external_access."""

import duckdb
import pytest

from engine_files import sql_literal

SECRET = "not-a-model-0c1d2e"

# (function, its call with MODEL standing for the model file's path)
MODEL_FILE_CALLS = {
    "vesk_gnn_infer": "SELECT * FROM vesk_gnn_infer(MODEL, 'Node', 'SELECT 1', '{}', 'classification')",
    "vesk_onnx_quantile_regress": "SELECT * FROM vesk_onnx_quantile_regress(MODEL, "
                                  "'SELECT id, x FROM node', 'SELECT id, x FROM node')",
}


@pytest.mark.parametrize("function", sorted(MODEL_FILE_CALLS))
def test_a_model_file_is_not_read_without_external_access(con, tmp_path, function):
    model = tmp_path / "model.onnx"
    model.write_text(SECRET)
    con.execute("CREATE TABLE node(id VARCHAR, x DOUBLE)")
    call = MODEL_FILE_CALLS[function].replace("MODEL", sql_literal(model))
    # With external access on, the call gets as far as the file (which is no model).
    with pytest.raises(duckdb.Error) as opened:
        con.execute(call).fetchall()
    assert "external access" not in str(opened.value)
    con.execute("SET enable_external_access = false")
    with pytest.raises(duckdb.BinderException, match="external access, which is disabled") as refused:
        con.execute(call).fetchall()
    assert function in str(refused.value) and SECRET not in str(refused.value)

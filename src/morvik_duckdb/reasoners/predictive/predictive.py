"""The graph neural network estimator: `GNN(...).fit()` learns over the model's own graph.

Training runs on the torch network where torch and PyTorch Geometric are
installed, else on the numpy network (or, when the user asks for it, a
structure-blind nearest-neighbour model); predictions are written back as
properties of the training concept, and `explain` writes attribution tables.
"""

import itertools
import logging
import threading
import warnings

import pandas as pd

from ...dsl.concept import Concept
from ...dsl.expression import PropertyReference
from ...dsl.property import ForeignKey, Property
from ...dsl.relationship import Relationship
from ...sql.quoting import quote_identifier
from ...sql.model_session import session_of
from .predictive_backends import NearestNeighbourBackend, TorchBackend, choose_backend, hashable_in
from .predictive_data import get_df, get_gnn_pk_column, prepare_gnn_data, resolve_concept_name
from .predictive_metrics import align_classification_labels, compute_metric, format_metric, validate_eval_metric
from . import predictive_nn
from .predictive_nn import resolve_torch_device, torch_embeddings
from .predictive_serving import FallbackModel, predict_ids
from .predictive_transformer import PropertyTransformer
from .predictive_written import PREDICTION_COLUMNS, record_written_column, record_written_concept
from ...sql.refusals import OptionError, ReasonerInputError, StateError

_log = logging.getLogger(__name__)

_PREDICTION_PROPERTIES = (
    ("predictions_probs", "Float"),
    ("predictions_predicted_labels", "Integer"),
    ("predictions_predicted_value", "Float"),
)

_FALLBACK_REFUSAL = "\n".join([
    "GNN requires torch and torch_geometric, which are not importable here, and the structure-blind "
    "fallback was not requested.",
    "",
    "The fallback is a 1-nearest-neighbor model over raw node features. It performs NO graph message "
    "passing, so it ignores the edges entirely -- its predictions are not approximations of a GNN's, they "
    "come from a different model. It returns results rather than failing, which is why this now refuses by "
    "default: a run that silently substitutes it exits 0 and prints an authoritative-looking table.",
    "",
    "  pip install 'morvik_duckdb[gnn]'".ljust(35) + "-- installs torch/torch_geometric, and is",
    " " * 38 + "the fix on any normal machine.",
    "  GNN(..., allow_fallback=True)".ljust(35) + "-- proceed with 1-NN anyway, deliberately.",
    "",
    "In a browser (Pyodide/wasm) the first option does not exist: torch publishes no emscripten wheel, so "
    "allow_fallback=True is the only way to run a GNN template there, and its numbers are 1-NN numbers.",
])

# Estimator names only ever grow: a name is never reused within the process, so
# one estimator's working tables cannot overwrite another's.
_GNN_NUMBERS = itertools.count(1)


def _register_concept_predictions_properties(model, src_concept):
    """Declare predictions_probs, predictions_predicted_labels and predictions_predicted_value on a concept."""
    for prop_name, type_name in _PREDICTION_PROPERTIES:
        if prop_name in src_concept.properties:
            continue
        prop = Property(model, "{Concept:" + src_concept.name + "} has {Primitive:" + type_name + ":"
                        + prop_name + "}")
        prop.name = prop_name
        src_concept.properties[prop_name] = prop
        setattr(src_concept, prop_name, PropertyReference(src_concept, prop_name, prop))
    return None


class GNNPredictionRelation(Relationship):
    """A relationship to a predictions concept, whose members it forwards."""

    def __init__(self, model, fstring, concept, **kwargs):
        super().__init__(model, fstring, mapped_to=kwargs.get("mapped_to"), inverse=kwargs.get("inverse"))
        self.concept = concept
        self.column_name = kwargs.get("column_name", "id")

    def __getattr__(self, name):
        concept = self.__dict__.get("concept")
        if concept is None:
            raise AttributeError(name)
        return type(concept).__getattr__(concept, name)

    def __getitem__(self, key):
        return self.concept[key]


def link_predictions_companion(model, root_concept, companion, comp_name, table, ref_name, pk_col):
    """Mirror a predictions table onto its root concept's own columns and link the two.

    The table holds one row per root entity under `id` (the key's text). The root gains the
    predictions_* columns, filled from the table; the companion concept gains a property back to the
    root, and the returned `predictions` relationship leads from the root to the companion."""
    con = session_of(model).database.con
    q_root, q_table, q_pk = (quote_identifier(name) for name in (root_concept.table_name, table, pk_col))
    _register_concept_predictions_properties(model, root_concept)
    record_written_concept(model, comp_name)
    for column, sql_type in PREDICTION_COLUMNS:
        record_written_column(model, root_concept.table_name, column)
        try:
            con.execute("ALTER TABLE " + q_root + " ADD COLUMN " + column + " " + sql_type + ";")
        except Exception:
            pass  # the column is there already and keeps its type
    con.execute(
        "UPDATE " + q_root + " SET predictions_probs = p.probs, predictions_predicted_labels = p.predicted_labels,"
        " predictions_predicted_value = p.predicted_value FROM " + q_table + " AS p"
        " WHERE CAST(" + q_root + "." + q_pk + " AS VARCHAR) = p.id;"
    )
    root_name = root_concept._concept_name
    link = Property(model, "{Concept:" + comp_name + "} has {Concept:" + root_name + "}", column_name="id",
                    mapped_to=ForeignKey("id"))
    link_name = root_name.lower()
    link.name = link_name
    link.is_concept_to_concept = True
    companion.properties[link_name] = link
    setattr(companion, link_name, link)
    relation = GNNPredictionRelation(
        model, "{Concept:" + root_name + "} has {Concept:" + comp_name + ":predictions}",
        companion.ref(ref_name), column_name="id", mapped_to=ForeignKey(pk_col),
    )
    relation.name = "predictions"
    relation.is_concept_to_concept = True
    try:
        con.execute("UPDATE " + q_table + " SET " + q_pk + " = id;")
    except Exception:
        pass  # the predictions table has no column named like the root key
    return relation


def _probe_onnxruntime(con):
    """Whether the engine can run ONNX models here; any error counts as no."""
    try:
        row = con.execute("SELECT vesk_has_onnxruntime()").fetchone()
        return bool(row[0])
    except Exception:
        return False


def write_predictions(gnn, domain=None, use_cached_onnx_export=False):
    """Materialise the predictions for `domain` and return the relationship "predictions" to them.

    The prediction table "vesk_pred_<gnn_name>" (id, probs, predicted_labels,
    predicted_value) comes from the first route that applies: inside the
    database (the torch network exported to ONNX and run by the engine, over
    the current rows, so nodes added since training are predicted too), else
    the torch network, the numpy network or the nearest-neighbour fallback in
    process. A companion concept "GNNPredictions_<gnn_name>" is declared over
    the table, the three prediction columns of the predicted concept's table
    are filled from it, and the relationship between the two is returned. The
    route taken is kept in `gnn.prediction_route`. Without a domain every node
    of the training concept is predicted.
    """
    if gnn.backend is None:
        raise StateError("GNN.predictions() needs a trained model: call fit() first.")
    model = gnn.model
    con = session_of(model).database.con
    domain_cname = resolve_concept_name(domain)
    if domain_cname in gnn.node_to_idx:
        src_cname = domain_cname
    else:
        src_cname = getattr(gnn, "train_cname", None) or next(iter(gnn.node_to_idx))
    if domain is None:
        ids = list(gnn.idx_to_node.get(src_cname, {}).values())
    else:
        frame = get_df(gnn, domain)
        ids = frame.iloc[:, 0].tolist() if len(frame.columns) else []
    tbl_name = "vesk_pred_" + str(gnn.gnn_name)
    q_tbl_name = quote_identifier(tbl_name)

    onnx_succeeded = False
    if isinstance(gnn.learner, TorchBackend) and gnn.torch_model is not None and _probe_onnxruntime(con):
        from .predictive_onnx import run_onnx_inference

        try:
            run_onnx_inference(gnn, tbl_name, src_cname, domain, ids,
                               use_cached_onnx_export=use_cached_onnx_export)
            onnx_succeeded = True
            gnn.prediction_route = "in-database"
        except Exception:
            onnx_succeeded = False
    if not onnx_succeeded:
        probs, labels, values = predict_ids(gnn, ids, src_cname)
        con.execute("DROP TABLE IF EXISTS " + q_tbl_name + ";")
        frame = pd.DataFrame({
            "id": [str(nid) for nid in ids],
            "probs": [float(p) for p in probs],
            "predicted_labels": [int(v) for v in labels],
            "predicted_value": [float(v) for v in values],
        }).astype({"id": object, "probs": "float64", "predicted_labels": "int64", "predicted_value": "float64"})
        con.register("temp_pred_df", frame)
        try:
            con.execute("CREATE TABLE " + q_tbl_name + " AS SELECT * FROM temp_pred_df;")
        finally:
            con.unregister("temp_pred_df")

    comp_name = "GNNPredictions_" + str(gnn.gnn_name)
    pred_concept = Concept(model, comp_name, table_name=tbl_name)
    for prop_name, type_name in (("probs", "Float"), ("predicted_labels", "Integer"),
                                 ("predicted_value", "Float")):
        prop = Property(model, "{Concept:" + comp_name + "} has {Primitive:" + type_name + ":" + prop_name + "}")
        setattr(pred_concept, prop_name, prop)

    src_concept = session_of(model).schema.concepts.get(src_cname)
    if src_concept is None:
        raise StateError("GNN.predictions(): the predicted concept " + repr(src_cname) + " is not in the model")
    rel = link_predictions_companion(model, src_concept, pred_concept, comp_name, tbl_name,
                                     "gnn_preds_" + str(gnn.gnn_name), get_gnn_pk_column(src_concept))
    if not onnx_succeeded:
        gnn.prediction_route = gnn.learner.route
    return rel


def get_target_property_name(train_rel):
    """The name of the label property of a training query (its second projection), or None."""
    projections = getattr(train_rel, "projections", None) if _has_projections(train_rel) else None
    if projections is None or len(projections) <= 1:
        return None
    second = projections[1]
    if hasattr(second, "expr"):
        second = second.expr
    return getattr(second, "name", None) if _has_name(second) else None


def _has_projections(obj):
    try:
        getattr(obj, "projections")
    except Exception:
        return False
    return True


def _has_name(obj):
    try:
        getattr(obj, "name")
    except Exception:
        return False
    return True


class _ThreadBypass:
    """A requirement-bypass flag that is true only on the threads that set it.

    Training switches requirement checks off for its own queries; another
    thread querying the same model meanwhile still has its requirements checked.
    """

    def __init__(self, saved):
        self.saved = saved
        self.threads = {}

    def __bool__(self):
        if self.threads.get(threading.get_ident()):
            return True
        return bool(self.saved)


_BYPASS_LOCK = threading.Lock()


def _enter_bypass(model):
    with _BYPASS_LOCK:
        current = session_of(model).requirements.bypass
        if not isinstance(current, _ThreadBypass):
            current = _ThreadBypass(current)
            session_of(model).requirements.bypass = current
        me = threading.get_ident()
        current.threads[me] = current.threads.get(me, 0) + 1
        return current


def _leave_bypass(model, flag):
    with _BYPASS_LOCK:
        me = threading.get_ident()
        flag.threads[me] -= 1
        if not flag.threads[me]:
            del flag.threads[me]
        if not flag.threads and session_of(model).requirements.bypass is flag:
            session_of(model).requirements.bypass = flag.saved


def _logic_compiler():
    """The logic-constraint compiler, or None where that subsystem is not installed.

    Without it no constraint becomes a loss term, and `fit` says so with its
    unenforced-constraints warning rather than failing.
    """
    try:
        from .predictive_logic import compile_logic_constraints
    except ImportError:
        return None
    return compile_logic_constraints


def _first_key(mapping):
    return next(iter(mapping))


def _is_number(label):
    """Whether a label reads as a number (True and False count)."""
    try:
        float(label)
    except (TypeError, ValueError):
        return False
    return True


def _is_class_number(label):
    """Whether a label names a class index: a whole number of at least 0 (True and False count)."""
    if isinstance(label, str):
        return label.strip().isdigit()
    try:
        value = float(label)
    except (TypeError, ValueError):
        return False
    return value >= 0 and value.is_integer()


class GNN:
    def __init__(self, exp_database=None, exp_schema=None, graph=None, property_transformer=None, train=None,
                 validation=None, task_type="binary_classification", eval_metric=None, device="cpu", seed=42,
                 logic_constraints=None, logic_weight=0.1, allow_fallback=False, **kwargs):
        self.allow_fallback = allow_fallback
        self.model = graph.model
        self.graph = graph
        self.property_transformer = property_transformer if property_transformer else PropertyTransformer()
        self.train_rel = train
        self.val_rel = validation
        self.task_type = task_type
        self.eval_metric = validate_eval_metric(eval_metric, task_type)
        self.eval_score = None
        self.device = device
        if predictive_nn.HAS_TORCH_PYG:
            resolve_torch_device(device)
        self.seed = seed
        self.logic_constraints = logic_constraints
        self.logic_weight = logic_weight
        self.hyperparams = kwargs
        self.gnn_name = "gnn_" + str(next(_GNN_NUMBERS))
        self.node_to_idx = {}
        self.idx_to_node = {}
        self.id_to_concept = {}
        self.features_dict = {}
        self.edge_index_dict = {}
        self.torch_model = None
        self.numpy_model = None
        self.numpy_state = None
        self.backend = None
        # The backend this estimator trains on, chosen once (see predictive_backends).
        self.learner = choose_backend(allow_fallback)
        self.pretrained_model = None
        self.fallback_model = None
        self.pyg_data = None
        self.train_cname = None

    def _check_fit_inputs(self, train_df, val_df):
        """Refuse what the network cannot learn from: a graph without edges (unless the estimator
        is the structure-blind fallback) and, for a classification, labels that are no class numbers."""
        if not isinstance(self.learner, NearestNeighbourBackend) and not any(
                len(pairs) for pairs in self.edge_index_dict.values()):
            edge = getattr(self.graph, "_edge_concept", None)
            raise ReasonerInputError(
                "GNN.fit(): the graph has no edges" + (" (no row of " + edge._concept_name + ")" if isinstance(
                    edge, Concept) else "") + ", and the network learns from the edges between entities -- add"
                " the edges first, or learn from the entities' own properties with TabICL(model, train=...)."
            )
        regression = self.task_type == "regression"
        for frame in (train_df, val_df):
            if frame is None or len(frame.columns) < 2:
                continue
            target = get_target_property_name(self.train_rel) or str(frame.columns[1])
            for label in frame.iloc[:, 1].dropna():
                if regression and not _is_number(label):
                    raise ReasonerInputError(
                        "GNN.fit(): task_type='regression' predicts a number, and the label " + repr(label)
                        + " of '" + target + "' is none -- pass task_type='binary_classification' or"
                        " 'multiclass_classification' with the classes mapped to 0, 1, ..., or train on a"
                        " numeric property."
                    )
                if not regression and not _is_class_number(label):
                    raise ReasonerInputError(
                        "GNN.fit(): task_type=" + repr(self.task_type) + " needs class numbers 0, 1, ... as"
                        " labels, and the label " + repr(label) + " of '" + target + "' is none -- pass"
                        " task_type='regression' to predict a number, or map the classes to 0, 1, ... first."
                    )

    def fit(self):
        """Train end to end on the estimator's backend; requirement checks stay off for this thread only."""
        model = self.model
        flag = _enter_bypass(model)
        try:
            session_of(model).rules.hooks.settle(model)
            prepare_gnn_data(self)
            train_cname = resolve_concept_name(self.train_rel)
            self.train_cname = train_cname
            train_df = get_df(self, self.train_rel)
            val_df = get_df(self, self.val_rel)
            self._check_fit_inputs(train_df, val_df)
            logic_losses = self._compile_logic(train_cname)
            self.compiled_losses = logic_losses
            self.learner.fit(self, train_df, val_df, train_cname, logic_losses)
            self.backend = self.learner.name
            self._evaluate_on_validation(val_df, train_cname)
            self.onnx_model_path = None
        finally:
            _leave_bypass(model, flag)
        return None

    def _compile_logic(self, train_cname):
        logic_losses = []
        if train_cname:
            target = get_target_property_name(self.train_rel)
            compile_logic_constraints = _logic_compiler() if target else None
            if compile_logic_constraints is not None:
                logic_losses = compile_logic_constraints(
                    self.model, train_cname, target, self.node_to_idx, self.logic_constraints,
                    backend=self.learner.logic_backend,
                )
        if self.logic_constraints and not logic_losses:
            warnings.warn(
                "vesk: " + str(len(self.logic_constraints)) + " logic constraint(s) compiled to no loss term "
                "and are NOT being enforced -- this model trains unconstrained",
                RuntimeWarning, stacklevel=3,
            )
        return logic_losses

    def _evaluate_on_validation(self, val_df, train_cname):
        """Score the validation split into `eval_score` and print one line; never makes `fit` fail.

        Validation ids that are no node of the training concept cannot be
        predicted: they are left out of the metric, with a warning.
        """
        if self.eval_metric is None:
            return None
        try:
            src_cname = train_cname if train_cname else _first_key(self.node_to_idx)
            ids = val_df.iloc[:, 0].tolist()
            truth = val_df.iloc[:, 1].tolist()
            if not ids:
                _log.warning("Vesk eval_metric: validation split is empty; " + str(self.eval_metric) + " not computed")
                return None
            known = self.node_to_idx.get(src_cname, {})
            kept = [i for i, nid in enumerate(ids) if hashable_in(nid, known)]
            if len(kept) < len(ids):
                warnings.warn(
                    "vesk: " + str(len(ids) - len(kept)) + " validation id(s) are no node of concept '"
                    + str(src_cname) + "' and are left out of " + str(self.eval_metric),
                    RuntimeWarning, stacklevel=3,
                )
            ids = [ids[i] for i in kept]
            truth = [truth[i] for i in kept]
            probs, labels, values = predict_ids(self, ids, src_cname)
            if self.task_type == "regression":
                y_true, y_pred, y_score = truth, values, None
            else:
                y_true, y_pred = align_classification_labels(truth, labels)
                y_score = probs
            self.eval_score = compute_metric(self.eval_metric, y_true, y_pred=y_pred, y_score=y_score)
            _log.info("Vesk validation " + format_metric(self.eval_metric, self.eval_score))
        except Exception as exc:
            _log.warning("Vesk eval_metric: could not compute " + str(self.eval_metric) + " (" + type(exc).__name__
                  + ": " + str(exc) + ")")
        return None

    def export_onnx(self, path=None):
        """Write the trained (else the pretrained) torch network to an ONNX file, INT8-quantised where
        ONNX Runtime can; returns the file's path (by default in a private temporary directory)."""
        return self.learner.export(self, path)

    def _fit_fallback(self, train_df, val_df, train_cname):
        """Fit the structure-blind 1-nearest-neighbour model on the training rows' raw features."""
        if not self.allow_fallback:
            raise StateError(_FALLBACK_REFUSAL)
        NearestNeighbourBackend().fit(self, train_df, val_df, train_cname, [])

    def predictions(self, domain=None, use_cached_onnx_export=False):
        return write_predictions(self, domain, use_cached_onnx_export)

    def pretrain(self, method="link_prediction", epochs=100, **kwargs):
        """Self-supervised pretraining of an encoder over the graph (link prediction or attribute masking).

        A later `fit` on torch starts from the encoder's weights where their shapes match.
        """
        session_of(self.model).requirements.checker.check_all(self.model)
        prepare_gnn_data(self)
        if not predictive_nn.HAS_TORCH_PYG:
            _log.warning("torch/torch_geometric not available -- skipping pretraining.")
            self.pretrained_model = None
            return None
        from .predictive_pretrain import pretrain_gnn_local

        hyperparams = dict(self.hyperparams)
        hyperparams["n_epochs"] = epochs
        hyperparams.update(kwargs)
        self.pretrained_model = pretrain_gnn_local(self.features_dict, self.edge_index_dict, method=method,
                                                   hyperparams=hyperparams, node_to_idx=self.node_to_idx,
                                                   seed=self.seed)
        return None

    def get_embeddings(self, concept_name):
        """The network's output vector for every node of one concept, keyed by node key.

        The pretrained encoder answers when there is one, else the trained torch
        network, else the trained numpy network.
        """
        if self.pretrained_model is not None or self.torch_model is not None:
            out = torch_embeddings(self.pretrained_model or self.torch_model, self.features_dict,
                                   self.edge_index_dict, self.node_to_idx)
        elif self.numpy_model is not None:
            state = self.numpy_state
            out = self.numpy_model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])
        else:
            raise StateError("Cannot extract embeddings: GNN has not been trained or pretrained yet.")
        if concept_name not in out:
            raise ReasonerInputError("Concept '" + str(concept_name) + "' not found in GNN graph.")
        rows = out[concept_name].astype(float).tolist()
        result = {}
        for key, idx in self.node_to_idx.get(concept_name, {}).items():
            if idx < len(rows):
                result[key] = rows[idx]
        return result

    def save_embeddings(self, concept_name, column_name):
        """Write each node's embedding into a DOUBLE[] column of its concept's table."""
        concept = session_of(self.model).schema.concepts.get(concept_name)
        if concept is None:
            raise ReasonerInputError("Concept '" + str(concept_name) + "' not found in model.")
        key_col = get_gnn_pk_column(concept)
        if column_name in (key_col, "id"):
            raise OptionError(
                "save_embeddings column_name=" + repr(column_name) + " would overwrite the key column of "
                + str(concept_name) + "; choose another column name"
            )
        embeddings = self.get_embeddings(concept_name)
        if not embeddings:
            raise ReasonerInputError("Concept '" + str(concept_name) + "' has no node embeddings to save.")
        frame = pd.DataFrame({"id": list(dict.fromkeys(str(k) for k in embeddings))})
        by_text = {str(k): v for k, v in embeddings.items()}
        frame[column_name] = [by_text[k] for k in frame["id"]]
        table = quote_identifier(concept.table_name)
        column = quote_identifier(column_name)
        existing = [row[1] for row in session_of(self.model).database.con.execute("PRAGMA table_info(" + table + ");").fetchall()]
        record_written_column(self.model, concept.table_name, column_name)
        if column_name not in existing:
            session_of(self.model).database.con.execute("ALTER TABLE " + table + " ADD COLUMN " + column + " DOUBLE[];")
        session_of(self.model).database.con.register("temp_emb_df", frame)
        try:
            session_of(self.model).database.con.execute(
                "UPDATE " + table + " SET " + column + " = temp_emb_df." + column + " FROM temp_emb_df "
                + "WHERE CAST(" + table + "." + quote_identifier(key_col) + " AS VARCHAR) = temp_emb_df.id;"
            )
        finally:
            session_of(self.model).database.con.unregister("temp_emb_df")
        return None

    def explain(self, target_id, top_k=5, method="ood_robust", noise_std=0.1):
        from .predictive_explain import explain

        return explain(self, target_id, top_k, method, noise_std)



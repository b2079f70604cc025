"""Translates a compiled model bundle (model.mil and weights/weight.bin) into an ONNX graph.

Only what scripts/compare-ort needs: one function, ops of the feed-forward speech encoders
(linear, matmul, layer and batch norm, depthwise conv, activations, shape ops), every value
fp32 in the graph whatever the bundle stores (fp16 weights are widened exactly). An op without
a translation raises MilError naming it.
"""

import os
import re
import struct

import numpy
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17


class MilError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Reading the program text

TOKEN = re.compile(r"""\s*(?:
    (?P<string>"(?:[^"\\]|\\.)*")
  | (?P<number>-?0[xX][0-9a-fA-F.]+[pP][+-]?\d+|-?\d+\.?\d*(?:[eE][+-]?\d+)?|-inf\b)
  | (?P<name>[A-Za-z_@][\w@.]*)
  | (?P<arrow>->)
  | (?P<mark>[()\[\]{}<>,=;?])
)""", re.VERBOSE)

FLOAT_TYPES = {"fp16": numpy.float16, "fp32": numpy.float32, "fp64": numpy.float64}
INT_TYPES = {"int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"}
BLOB_TYPES = {1: numpy.float16, 2: numpy.float32, 3: numpy.uint8, 4: numpy.int8, 14: numpy.int32}


def tokens(text):
    position, found = 0, []
    while True:
        match = TOKEN.match(text, position)
        if not match or match.end() == position:
            if text[position:].strip():
                raise MilError(f"model.mil: cannot read {text[position:position + 40]!r}")
            return found
        kind = match.lastgroup
        found.append((kind, match.group(kind)))
        position = match.end()


class Parser:
    """Recursive descent over the token list; values come back as numpy arrays or strings."""

    def __init__(self, text, bundle):
        self.items, self.at, self.bundle = tokens(text), 0, bundle

    def peek(self, ahead=0):
        index = self.at + ahead
        return self.items[index][1] if index < len(self.items) else None

    def take(self, expected=None):
        if self.at >= len(self.items):
            raise MilError("model.mil: ends too early")
        kind, text = self.items[self.at]
        if expected is not None and text != expected:
            raise MilError(f"model.mil: expected {expected!r}, found {text!r}")
        self.at += 1
        return text

    def skip_group(self, opening, closing):
        depth = 0
        while True:
            text = self.take()
            depth += (text == opening) - (text == closing)
            if depth == 0:
                return

    def type(self):
        head = self.take()
        if head != "tensor":
            if self.peek() == "<":
                self.skip_group("<", ">")
            return head, []
        self.take("<")
        dtype = self.take()
        self.take(",")
        self.take("[")
        shape = []
        while self.peek() != "]":
            dim = self.take()
            shape.append(-1 if dim == "?" else int(dim))
            if self.peek() == ",":
                self.take(",")
        self.take("]")
        self.take(">")
        return dtype, shape

    def literal(self):
        text = self.take()
        if text == "[":
            values = []
            while self.peek() != "]":
                values.append(self.literal())
                if self.peek() == ",":
                    self.take(",")
            self.take("]")
            return values
        if text.startswith('"'):
            return text[1:-1]
        if text in ("true", "false"):
            return text == "true"
        if text.startswith(("0x", "-0x", "0X", "-0X")):
            return float.fromhex(text)
        return float(text) if re.search(r"[.eEn]", text) else int(text)

    def value(self):
        dtype, shape = self.type()
        self.take("(")
        if self.peek() == "BLOBFILE":
            content = self.blob(dtype, shape)
        elif self.peek() == ")":
            content = None
        elif self.peek() in ("{", "("):
            self.skip_group(self.peek(), {"{": "}", "(": ")"}[self.peek()])
            content = None
        else:
            content = typed_array(dtype, shape, self.literal())
        self.take(")")
        return content

    def named_values(self, close):
        """`key = value` pairs separated by commas, up to and including `close`."""
        fields = {}
        while self.peek() != close:
            key = self.take()
            self.take("=")
            fields[key] = self.value()
            if self.peek() == ",":
                self.take(",")
        self.take(close)
        return fields

    def blob(self, dtype, shape):
        self.take("BLOBFILE")
        self.take("(")
        fields = self.named_values(")")
        path = str(fields["path"]).replace("@model_path", self.bundle)
        return read_blob(path, int(fields["offset"]), dtype, shape)


def typed_array(dtype, shape, content):
    if dtype == "string":
        return content
    if dtype == "bool":
        return numpy.array(content, dtype=bool).reshape(shape)
    numbers = numpy.array(content, dtype=numpy.float64)
    kind = FLOAT_TYPES.get(dtype)
    if kind is None and dtype not in INT_TYPES:
        raise MilError(f"model.mil: no reading for values of type {dtype}")
    typed = numbers.astype(kind) if kind else numbers.astype(numpy.int64)
    return typed.reshape(shape) if shape else typed.reshape(())


def read_blob(path, record, dtype, shape):
    with open(path, "rb") as weights:
        weights.seek(record)
        sentinel, code, size, offset = struct.unpack("<IIQQ", weights.read(24))
        if sentinel != 0xDEADBEEF or code not in BLOB_TYPES:
            raise MilError(f"{path}: no blob record of a readable type at {record}")
        weights.seek(offset)
        data = numpy.frombuffer(weights.read(size), dtype=BLOB_TYPES[code])
    return data.reshape(shape)


class Operation:
    def __init__(self, op, outputs, arguments, attributes):
        self.op, self.outputs, self.arguments, self.attributes = op, outputs, arguments, attributes


def parse_statement(parser):
    outputs = []
    while True:
        dtype, shape = parser.type()
        outputs.append((parser.take(), dtype, shape))
        if parser.peek() != ",":
            break
        parser.take(",")
    parser.take("=")
    op = parser.take()
    parser.take("(")
    arguments = {}
    while parser.peek() != ")":
        key = parser.take()
        parser.take("=")
        arguments[key] = argument(parser)
        if parser.peek() == ",":
            parser.take(",")
    parser.take(")")
    attributes = {}
    if parser.peek() == "[":
        parser.take("[")
        attributes = parser.named_values("]")
    parser.take(";")
    return Operation(op, outputs, arguments, attributes)


class Inline:
    """A value written into an argument rather than named."""

    def __init__(self, value):
        self.value = value


def argument(parser):
    if parser.peek() == "(":
        raise MilError("model.mil: tuple arguments have no translation")
    if parser.peek(1) in ("(", "<"):
        return Inline(parser.value())
    return parser.take()


def parse_main(bundle):
    with open(os.path.join(bundle, "model.mil")) as program:
        parser = Parser(program.read(), bundle)
    while parser.take() != "func":
        pass
    parser.take()
    parser.skip_group("<", ">")
    parser.take("(")
    inputs = []
    while parser.peek() != ")":
        dtype, shape = parser.type()
        inputs.append((parser.take(), dtype, shape))
        if parser.peek() == ",":
            parser.take(",")
    parser.take(")")
    if parser.peek() == "[":
        parser.skip_group("[", "]")
    parser.take("{")
    operations = []
    while parser.peek() != "}":
        operations.append(parse_statement(parser))
    parser.take("}")
    parser.take("->")
    parser.take("(")
    results = []
    while parser.peek() != ")":
        results.append(parser.take())
        if parser.peek() == ",":
            parser.take(",")
    return inputs, operations, results


# ---------------------------------------------------------------------------------------------
# Building the ONNX graph

class Graph:
    """The nodes and initialisers written so far; `constants` holds every MIL const by name."""

    def __init__(self):
        self.nodes, self.initializers, self.constants, self.count = [], [], {}, 0

    def fresh(self, stem):
        self.count += 1
        return f"{stem}__{self.count}"

    def node(self, op, inputs, output=None, **attributes):
        output = output or self.fresh(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [output], **attributes))
        return output

    def initializer(self, array, stem):
        name = self.fresh(stem)
        self.initializers.append(numpy_helper.from_array(numpy.ascontiguousarray(array), name))
        return name

    def constant(self, operation, key):
        value = operation.arguments.get(key)
        if isinstance(value, Inline):
            return value.value
        if value in self.constants:
            return self.constants[value]
        return None

    def tensor(self, operation, key):
        """An ONNX value for an argument: a constant becomes an fp32 (or int64) initialiser."""
        value = operation.arguments[key]
        fixed = self.constant(operation, key)
        if fixed is None:
            return value
        array = numpy.asarray(fixed)
        kind = numpy.float32 if array.dtype.kind == "f" else numpy.int64
        return self.initializer(array.astype(kind), value if isinstance(value, str) else key)


def ints(graph, operation, key):
    return [int(v) for v in numpy.ravel(graph.constant(operation, key))]


def scalar(graph, operation, key, default=None):
    value = graph.constant(operation, key)
    if value is None:
        return default
    return value if isinstance(value, str) else numpy.asarray(value).item()


def linear(graph, operation, out):
    weight = numpy.asarray(graph.constant(operation, "weight"), dtype=numpy.float32)
    product = graph.node("MatMul", [graph.tensor(operation, "x"), graph.initializer(weight.T, "weight_t")],
                         None if "bias" in operation.arguments else out)
    if "bias" in operation.arguments:
        graph.node("Add", [product, graph.tensor(operation, "bias")], out)


def matmul(graph, operation, out):
    operands = []
    for key, flag in (("x", "transpose_x"), ("y", "transpose_y")):
        value = graph.tensor(operation, key)
        if scalar(graph, operation, flag, False):
            rank = len(operation.shapes[key])
            perm = list(range(rank - 2)) + [rank - 1, rank - 2]
            value = graph.node("Transpose", [value], perm=perm)
        operands.append(value)
    graph.node("MatMul", operands, out)


def layer_norm(graph, operation, out):
    axes = ints(graph, operation, "axes")
    rank = len(operation.shapes["x"])
    if sorted(a % rank for a in axes) != list(range(rank - len(axes), rank)):
        raise MilError(f"layer_norm over axes {axes} has no translation")
    width = operation.shapes["x"][-1]
    gamma = graph.tensor(operation, "gamma") if "gamma" in operation.arguments else graph.initializer(
        numpy.ones(width, numpy.float32), "gamma")
    beta = graph.tensor(operation, "beta") if "beta" in operation.arguments else graph.initializer(
        numpy.zeros(width, numpy.float32), "beta")
    graph.node("LayerNormalization", [graph.tensor(operation, "x"), gamma, beta], out,
               axis=-len(axes), epsilon=float(scalar(graph, operation, "epsilon", 1e-5)))


def batch_norm(graph, operation, out):
    channels = operation.shapes["x"][1]
    gamma = graph.tensor(operation, "gamma") if "gamma" in operation.arguments else graph.initializer(
        numpy.ones(channels, numpy.float32), "gamma")
    beta = graph.tensor(operation, "beta") if "beta" in operation.arguments else graph.initializer(
        numpy.zeros(channels, numpy.float32), "beta")
    graph.node("BatchNormalization", [graph.tensor(operation, "x"), gamma, beta, graph.tensor(operation, "mean"),
                                      graph.tensor(operation, "variance")], out,
               epsilon=float(scalar(graph, operation, "epsilon", 1e-5)))


def conv(graph, operation, out):
    weight = graph.constant(operation, "weight")
    taps = list(numpy.shape(weight)[2:])
    dilations = ints(graph, operation, "dilations") if "dilations" in operation.arguments else [1] * len(taps)
    strides = ints(graph, operation, "strides") if "strides" in operation.arguments else [1] * len(taps)
    pad_type = scalar(graph, operation, "pad_type", "valid")
    if pad_type == "same":
        total = [(k - 1) * d for k, d in zip(taps, dilations)]
        pads = [t // 2 for t in total] + [t - t // 2 for t in total]
    elif pad_type == "custom":
        custom = ints(graph, operation, "pad")
        pads = custom[0::2] + custom[1::2]
    elif pad_type == "valid":
        pads = [0] * (2 * len(taps))
    else:
        raise MilError(f"conv with pad_type {pad_type!r} has no translation")
    inputs = [graph.tensor(operation, "x"), graph.tensor(operation, "weight")]
    if "bias" in operation.arguments:
        inputs.append(graph.tensor(operation, "bias"))
    graph.node("Conv", inputs, out, group=int(scalar(graph, operation, "groups", 1)), strides=strides,
               dilations=dilations, pads=pads, kernel_shape=taps)


def split(graph, operation, outs):
    axis = int(scalar(graph, operation, "axis"))
    length = operation.shapes["x"][axis]
    if "split_sizes" in operation.arguments:
        sizes = ints(graph, operation, "split_sizes")
    else:
        parts = int(scalar(graph, operation, "num_splits"))
        sizes = [length // parts] * parts
    graph.nodes.append(helper.make_node("Split", [graph.tensor(operation, "x"),
                                                  graph.initializer(numpy.array(sizes, numpy.int64), "sizes")],
                                        outs, axis=axis))


def unary(onnx_op):
    return lambda graph, operation, out: graph.node(onnx_op, [graph.tensor(operation, "x")], out)


def binary(onnx_op):
    return lambda graph, operation, out: graph.node(
        onnx_op, [graph.tensor(operation, "x"), graph.tensor(operation, "y")], out)


def silu(graph, operation, out):
    x = graph.tensor(operation, "x")
    graph.node("Mul", [x, graph.node("Sigmoid", [x])], out)


TRANSLATIONS = {
    "linear": linear, "matmul": matmul, "layer_norm": layer_norm, "batch_norm": batch_norm, "conv": conv,
    "silu": silu, "sigmoid": unary("Sigmoid"), "relu": unary("Relu"), "tanh": unary("Tanh"),
    "add": binary("Add"), "sub": binary("Sub"), "mul": binary("Mul"), "real_div": binary("Div"),
    "softmax": lambda graph, operation, out: graph.node(
        "Softmax", [graph.tensor(operation, "x")], out, axis=int(scalar(graph, operation, "axis", -1))),
    "transpose": lambda graph, operation, out: graph.node(
        "Transpose", [graph.tensor(operation, "x")], out, perm=ints(graph, operation, "perm")),
    "reshape": lambda graph, operation, out: graph.node(
        "Reshape", [graph.tensor(operation, "x"), graph.tensor(operation, "shape")], out),
}


def value_info(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def translate_bundle(bundle):
    """The bundle's `main` function as an ONNX model (opset 17), every value fp32."""
    inputs, operations, results = parse_main(bundle)
    graph = Graph()
    shapes = {name: shape for name, _, shape in inputs}
    for operation in operations:
        for name, _, shape in operation.outputs:
            shapes[name] = shape
        if operation.op == "const":
            graph.constants[operation.outputs[0][0]] = operation.attributes["val"]
            continue
        operation.shapes = {key: shapes.get(value, []) for key, value in operation.arguments.items()
                            if isinstance(value, str)}
        names = [name for name, _, _ in operation.outputs]
        if operation.op == "split":
            split(graph, operation, names)
        elif operation.op in TRANSLATIONS and len(names) == 1:
            TRANSLATIONS[operation.op](graph, operation, names[0])
        else:
            raise MilError(f"op {operation.op!r} has no ONNX translation")
    body = helper.make_graph(graph.nodes, "conformer", [value_info(n, s) for n, _, s in inputs],
                             [value_info(n, shapes[n]) for n in results], graph.initializers)
    model = helper.make_model(body, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="compare-ort")
    model.ir_version = 8
    return model

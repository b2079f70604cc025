/*
 * Turns a parsed MilProgram back into `model.mil` text. printMilProgram walks each function and
 * prints one line per operation through statementText. Arguments and attributes go through
 * valueText, which prints either the weight reference or, via appendLiteral, the literal tree kept
 * in MilValue::content, recursing into nested groups. The executor tensor in MilValue::immediate
 * is never read, so a value prints only what its literal content holds. Rank-0 tensor types print
 * as bare dtype names, which fits the fixed `program(1.3)` header.
 */
#include "Platform/ModelRuntime/Formats/MilWriter.hpp"

namespace sonalith::ml {
namespace {

// Wraps text in double quotes, escaping quotes and backslashes and writing newlines as `\n`; other
// characters pass through unchanged, so `a"b` becomes `"a\"b"`.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string typeText(const MilType& type) {
    // A rank-0 tensor prints as its bare dtype name, as the 1.3 dialect spells scalars; every
    // other type uses the full spelling from toString.
    if (type.isTensor() && type.shape.empty()) return dtypeName(type.dtype);
    return toString(type);
}

void appendLiteral(std::string& out, const MilLiteral& literal) {
    switch (literal.kind) {
    // A `none` literal writes nothing, so a value without content prints as `TYPE()`.
    case MilLiteral::Kind::none: break;
    case MilLiteral::Kind::number: out += literal.text; break;
    case MilLiteral::Kind::boolean: out += literal.boolean ? "true" : "false"; break;
    case MilLiteral::Kind::string: out += quoted(literal.text); break;
    case MilLiteral::Kind::array:
    case MilLiteral::Kind::dict:
    case MilLiteral::Kind::tuple: {
        // Arrays, dicts and tuples differ only in their brackets; items are comma-separated and
        // printed recursively.
        const char open = literal.kind == MilLiteral::Kind::array ? '[' : literal.kind == MilLiteral::Kind::dict ? '{' : '(';
        const char close = open == '[' ? ']' : open == '{' ? '}' : ')';
        out += open;
        for (size_t i = 0; i < literal.items.size(); ++i) {
            if (i) out += ", ";
            appendLiteral(out, literal.items[i]);
        }
        out += close;
        break;
    }
    }
}

std::string valueText(const MilValue& value) {
    std::string out = typeText(value.type) + "(";
    // A weight reference takes precedence over any literal content.
    if (value.blob) {
        out += "BLOBFILE(path = string(" + quoted(value.blob->path) + "), offset = uint64(" + std::to_string(value.blob->offset) + "))";
    } else {
        appendLiteral(out, value.content);
    }
    return out + ")";
}

// An item with an inline value prints that value; otherwise it is a variable reference and prints
// its name.
std::string itemText(const MilArgumentItem& item) { return item.value ? valueText(*item.value) : item.name; }

std::string statementText(const MilOperation& operation) {
    std::string out;
    for (size_t i = 0; i < operation.outputs.size(); ++i) {
        out += (i ? ", " : "") + typeText(operation.outputs[i].type) + " " + operation.outputs[i].name;
    }
    if (!operation.outputs.empty()) out += " = ";
    out += operation.opType + "(";
    for (size_t i = 0; i < operation.arguments.size(); ++i) {
        const MilArgument& argument = operation.arguments[i];
        out += (i ? ", " : "") + argument.name + " = ";
        // Tuple arguments are always parenthesised, even with zero or one item; a non-tuple
        // argument prints only its first item, and nothing when it has none.
        if (argument.isTuple) {
            out += "(";
            for (size_t j = 0; j < argument.items.size(); ++j) out += (j ? ", " : "") + itemText(argument.items[j]);
            out += ")";
        } else if (!argument.items.empty()) {
            out += itemText(argument.items[0]);
        }
    }
    out += ")";
    if (!operation.attributes.empty()) {
        out += "[";
        for (size_t i = 0; i < operation.attributes.size(); ++i) {
            out += (i ? ", " : "") + operation.attributes[i].name + " = " + valueText(operation.attributes[i].value);
        }
        out += "]";
    }
    return out + ";";
}

}  // namespace

std::string printMilProgram(const MilProgram& program) {
    // The header is always 1.3 regardless of MilProgram::version, which matches the bare scalar
    // spelling typeText produces.
    std::string out = "program(1.3)\n{\n";
    for (const MilFunction& function : program.functions) {
        out += "    func " + function.name + "<" + function.opset + ">(";
        for (size_t i = 0; i < function.parameters.size(); ++i) {
            out += (i ? ", " : "") + typeText(function.parameters[i].type) + " " + function.parameters[i].name;
        }
        out += ") {\n";
        for (const MilOperation& operation : function.operations) out += "            " + statementText(operation) + "\n";
        out += "        } -> (";
        for (size_t i = 0; i < function.results.size(); ++i) out += (i ? ", " : "") + function.results[i];
        out += ");\n";
    }
    return out + "}\n";
}

}  // namespace sonalith::ml

// Compiles the stored contract schema text into the tables the validator reads in place, so
// a program neither parses nor compiles the schema when it starts. The same compiler runs
// in the validator's tests on the stored text, which must give exactly these tables.
//
// Usage: ContractSchemaTablesGenerator <stored schema.json> <out.cpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Norvel2Contract/ContractSchemaTables.h"

int main(int argc, char** argv) {
    using namespace norvel2::ContractValidation::tables;
    if (argc != 3) {
        std::cerr << "usage: ContractSchemaTablesGenerator <schema.json> <out.cpp>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Parsed exactly as the validator parses the stored text.
    const nlohmann::json schema = nlohmann::json::parse(text.str(), nullptr, false);
    if (!in || !schema.is_object()) {
        std::cerr << "contract schema tables: " << argv[1] << " is not a JSON object\n";
        return 1;
    }
    const auto found = schema.find("definitions");
    const nlohmann::json definitions = found != schema.end() && found->is_object() ? *found : nlohmann::json::object();
    const CompiledTables compiled(schema, definitions);

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << "// Generated from the stored contract schema by ContractSchemaTablesGenerator; do not edit.\n"
        << "#include \"Norvel2Contract/ContractSchemaTables.h\"\n\n"
        << "namespace norvel2::ContractValidation::tables {\n\n"
        << tablesSource(compiled.view(), "storedTables") << "\n}  // namespace norvel2::ContractValidation::tables\n";
    out.close();
    if (!out) {
        std::cerr << "contract schema tables: cannot write " << argv[2] << "\n";
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}

#!/usr/bin/env python3
"""The rules of scripts/import-graph.py, each on a small source tree of its own."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                       "..", "..", "..", "scripts", "import-graph.py"))


def run_on(files):
    """Runs the script over a tree of {path under src/: [included names]}: (exit code, stdout, stderr)."""
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for path, includes in files.items():
            full = os.path.join(src, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.writelines(f'#include "{name}"\n' for name in includes)
        done = subprocess.run([sys.executable, SCRIPT, "--src", src], capture_output=True, text=True, check=False)
        return done.returncode, done.stdout, done.stderr


# The layout the rules keep: the pool above the factory and the engines it
# builds, the engines over the shared driver pieces, the SQL layer beside
# providers/, a folder using the folders inside it.
GOOD = {
    "support/app_error.hpp": [],
    "sql/sql_lexer.hpp": ["support/app_error.hpp"],
    "providers/database/driver/socket_watch.hpp": ["support/app_error.hpp"],
    "providers/database/postgres/pg_pool.hpp": ["providers/database/driver/socket_watch.hpp"],
    "providers/database/postgres/pg_connection.cpp": ["pg_pool.hpp", "sql/sql_lexer.hpp", "generated_version.hpp"],
    "providers/database/factory/provider_factory.cpp": ["providers/database/postgres/pg_pool.hpp"],
    "providers/database/pool/connection_pool_manager.cpp": ["providers/database/factory/provider_factory.cpp"],
    "providers/database/mongodb/command/shell_grammar.hpp": [],
    "providers/database/mongodb/mongo_client.cpp": ["providers/database/mongodb/command/shell_grammar.hpp"],
    "services/database/service.cpp": ["providers/database/pool/connection_pool_manager.cpp", "sql/sql_lexer.hpp"],
}


class ImportGraphRules(unittest.TestCase):
    def test_a_layered_tree_passes_and_lists_its_edges(self):
        code, out, err = run_on(GOOD)
        self.assertEqual((code, err), (0, ""))
        edges = out.splitlines()
        self.assertIn("providers/database/pool -> providers/database/factory", edges)
        self.assertIn("providers/database/postgres -> sql", edges)
        self.assertIn("providers/database/mongodb -> providers/database/mongodb/command", edges)
        # An include beside the file stays in its folder; a generated header is no edge.
        self.assertFalse([e for e in edges if e.startswith("providers/database/postgres -> providers/database/postgres")])
        self.assertFalse([e for e in edges if "generated" in e])

    def test_each_broken_rule_fails_and_names_the_include(self):
        cases = [
            ("a part including the folder that holds it",
             {"providers/database/mongodb/command/grammar/shell_text.hpp":
                  ["providers/database/mongodb/command/shell_grammar.hpp"]},
             "src/providers/database/mongodb/command/grammar/shell_text.hpp:1: providers/database/mongodb/command/"
             "grammar reaches up into providers/database/mongodb/command"),
            ("the pool inside the folder that the engines take their pieces from",
             {"providers/database/shared/pool/manager.cpp": ["providers/database/factory/provider_factory.cpp"],
              "providers/database/shared/driver/socket_watch.hpp": [],
              "providers/database/postgres/pg_pool.hpp": ["providers/database/shared/driver/socket_watch.hpp"]},
             "providers/database/shared -> providers/database/factory: "
             "src/providers/database/shared/pool/manager.cpp:1 includes providers/database/factory"),
            ("two top-level folders including each other",
             {"support/app_error.hpp": ["services/database/service.cpp"]},
             "support -> services: src/support/app_error.hpp:1 includes services/database"),
        ]
        for name, change, message in cases:
            with self.subTest(name):
                code, _, err = run_on({**GOOD, **change})
                self.assertEqual(code, 1, err)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()

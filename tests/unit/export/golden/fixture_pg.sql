DROP TABLE IF EXISTS "my ""table""";
CREATE TABLE t (id int, name text, ok boolean, tags int[]);

INSERT INTO "my ""table""" ("id", "name", "ok", "tags") VALUES
(1, 'x', TRUE, '{1,2}'),
(2, NULL, FALSE, NULL);

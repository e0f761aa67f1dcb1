CREATE TABLE "it's ""quoted""" (
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL DEFAULT 'n/a',
  a INTEGER,
  b TEXT,
  note TEXT CHECK (note <> ')' AND note NOT LIKE '%(%'),
  owner_id INTEGER REFERENCES owners ON DELETE SET NULL,
  price REAL CONSTRAINT positive_price CHECK (price > 0),
  -- a comment with CHECK (nothing) in it
  UNIQUE (a, b),
  CONSTRAINT "chk ""ab""" CHECK (a IN (1, 2, 3) AND (b > '' OR b IS NULL)),
  CHECK (length(code) < 20),
  FOREIGN KEY (a, b) REFERENCES parent (x, y) ON DELETE CASCADE
);

CREATE INDEX "ix 'partial'" ON "it's ""quoted""" (code) WHERE code <> 'n/a' AND a > 0;

CREATE INDEX ix_plain ON "it's ""quoted""" (b, lower(code));

CREATE TRIGGER "after update logs" AFTER UPDATE OF code ON "it's ""quoted"""
BEGIN
  INSERT INTO log VALUES ('updated ' || NEW.id);
END;

CREATE TRIGGER no_delete BEFORE DELETE ON "it's ""quoted"""
BEGIN
  SELECT RAISE(ABORT, 'no deletes; INSERT or UPDATE instead');
END;

-- The sample database shipped with Korvanest: a small bookshop, built at
-- build time by running this script into an empty file. Everything is
-- generated deterministically (no random()), so every build gives the same
-- rows.

PRAGMA foreign_keys = ON;

BEGIN;

CREATE TABLE categories (
  id          INTEGER PRIMARY KEY,
  name        TEXT NOT NULL UNIQUE,
  description TEXT
);

CREATE TABLE authors (
  id         INTEGER PRIMARY KEY,
  full_name  TEXT NOT NULL,
  country    TEXT NOT NULL DEFAULT 'Unknown',
  born_year  INTEGER CHECK (born_year IS NULL OR born_year BETWEEN 1500 AND 2020)
);

CREATE TABLE books (
  id           INTEGER PRIMARY KEY,
  isbn         TEXT NOT NULL UNIQUE,
  title        TEXT NOT NULL,
  author_id    INTEGER NOT NULL REFERENCES authors(id) ON DELETE RESTRICT,
  category_id  INTEGER NOT NULL REFERENCES categories(id),
  price        NUMERIC(8, 2) NOT NULL CHECK (price > 0),
  published_on TEXT,
  in_stock     INTEGER NOT NULL DEFAULT 0 CHECK (in_stock >= 0)
);
CREATE INDEX books_by_author ON books(author_id);
CREATE INDEX books_by_category_price ON books(category_id, price);

CREATE TABLE customers (
  id         INTEGER PRIMARY KEY,
  email      TEXT NOT NULL UNIQUE,
  first_name TEXT NOT NULL,
  last_name  TEXT NOT NULL,
  city       TEXT,
  joined_at  TEXT NOT NULL
);
CREATE INDEX customers_by_city ON customers(city) WHERE city IS NOT NULL;

CREATE TABLE orders (
  id          INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customers(id) ON DELETE CASCADE,
  ordered_at  TEXT NOT NULL,
  status      TEXT NOT NULL DEFAULT 'new'
              CHECK (status IN ('new', 'paid', 'shipped', 'delivered', 'cancelled'))
);
CREATE INDEX orders_by_customer ON orders(customer_id, ordered_at);

CREATE TABLE order_items (
  order_id   INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,
  line_no    INTEGER NOT NULL,
  book_id    INTEGER NOT NULL REFERENCES books(id),
  quantity   INTEGER NOT NULL CHECK (quantity > 0),
  unit_price NUMERIC(8, 2) NOT NULL,
  PRIMARY KEY (order_id, line_no)
) WITHOUT ROWID;
CREATE INDEX order_items_by_book ON order_items(book_id);

CREATE TABLE reviews (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  book_id     INTEGER NOT NULL REFERENCES books(id) ON DELETE CASCADE,
  customer_id INTEGER REFERENCES customers(id) ON DELETE SET NULL,
  rating      INTEGER NOT NULL CHECK (rating BETWEEN 1 AND 5),
  body        TEXT,
  created_at  TEXT NOT NULL
);

-- Keeps stock honest when an order line is added.
CREATE TRIGGER order_items_take_stock AFTER INSERT ON order_items
BEGIN
  UPDATE books SET in_stock = max(in_stock - NEW.quantity, 0) WHERE id = NEW.book_id;
END;

CREATE VIEW order_totals AS
  SELECT o.id AS order_id,
         c.email AS customer,
         o.ordered_at,
         o.status,
         count(i.line_no) AS lines,
         round(sum(i.quantity * i.unit_price), 2) AS total
    FROM orders o
    JOIN customers c ON c.id = o.customer_id
    LEFT JOIN order_items i ON i.order_id = o.id
   GROUP BY o.id;

CREATE VIEW books_overview AS
  SELECT b.id, b.title, a.full_name AS author, k.name AS category, b.price, b.in_stock
    FROM books b
    JOIN authors a ON a.id = b.author_id
    JOIN categories k ON k.id = b.category_id;

-- ---- data ----------------------------------------------------------------

INSERT INTO categories (id, name, description) VALUES
  (1, 'Fiction', 'Novels and short stories'),
  (2, 'Science', 'Popular science and textbooks'),
  (3, 'History', 'From antiquity to yesterday'),
  (4, 'Children', 'Picture books and first readers'),
  (5, 'Cooking', 'Recipes from everywhere'),
  (6, 'Travel', 'Guides and travel writing'),
  (7, 'Poetry', NULL),
  (8, 'Computing', 'Programming, databases and networks');

-- Name parts picked by index arithmetic; the lists are written once.
CREATE TEMP TABLE first_names (i INTEGER PRIMARY KEY, v TEXT);
INSERT INTO first_names (v) VALUES ('Ada'), ('Bram'), ('Chiara'), ('Dmitri'), ('Elif'), ('Farid'), ('Greta'),
  ('Hiro'), ('Ines'), ('Jonas'), ('Kaja'), ('Luis'), ('Maren'), ('Nnamdi'), ('Olga'), ('Pavel'), ('Quinn'),
  ('Rosa'), ('Sven'), ('Tomoko'), ('Ugo'), ('Vera'), ('Wanjiru'), ('Xavier'), ('Yusuf'), ('Zofia');
CREATE TEMP TABLE last_names (i INTEGER PRIMARY KEY, v TEXT);
INSERT INTO last_names (v) VALUES ('Andersen'), ('Bianchi'), ('Castro'), ('Dubois'), ('Eriksson'), ('Fischer'),
  ('García'), ('Horvat'), ('Ivanova'), ('Jansen'), ('Kowalski'), ('Lindqvist'), ('Moreau'), ('Novak'),
  ('O''Connor'), ('Petrov'), ('Quispe'), ('Rossi'), ('Santos'), ('Tanaka'), ('Ueda'), ('Virtanen'), ('Weber'),
  ('Yilmaz'), ('Zhang');
CREATE TEMP TABLE cities (i INTEGER PRIMARY KEY, v TEXT);
INSERT INTO cities (v) VALUES ('Lisbon'), ('Oslo'), ('Kraków'), ('Nairobi'), ('Osaka'), ('Lima'), ('Tallinn'),
  ('Ghent'), ('Porto'), ('Tbilisi'), ('Quito'), ('Hobart');
CREATE TEMP TABLE countries (i INTEGER PRIMARY KEY, v TEXT);
INSERT INTO countries (v) VALUES ('Portugal'), ('Norway'), ('Poland'), ('Kenya'), ('Japan'), ('Peru'),
  ('Estonia'), ('Belgium'), ('Georgia'), ('Ecuador'), ('Australia');
CREATE TEMP TABLE words (i INTEGER PRIMARY KEY, v TEXT);
INSERT INTO words (v) VALUES ('Silent'), ('River'), ('Garden'), ('Night'), ('Engine'), ('Map'), ('Winter'),
  ('Stone'), ('Harbour'), ('Letters'), ('Clock'), ('Island'), ('Lantern'), ('Orchard'), ('Mirror'), ('Salt'),
  ('Compass'), ('Bridge'), ('Meadow'), ('Archive');

INSERT INTO authors (id, full_name, country, born_year)
WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 120)
SELECT k,
       (SELECT v FROM first_names WHERE first_names.i = 1 + (k * 7) % 26) || ' ' ||
       (SELECT v FROM last_names WHERE last_names.i = 1 + (k * 11) % 25),
       (SELECT v FROM countries WHERE countries.i = 1 + (k * 5) % 11),
       CASE WHEN k % 9 = 0 THEN NULL ELSE 1900 + (k * 37) % 100 END
  FROM n;

INSERT INTO books (id, isbn, title, author_id, category_id, price, published_on, in_stock)
WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 600)
SELECT k,
       printf('978-%d-%05d-%03d-%d', 1 + k % 9, (k * 7919) % 100000, (k * 31) % 1000, k % 10),
       'The ' || (SELECT v FROM words WHERE words.i = 1 + (k * 3) % 20) || ' of the ' ||
       (SELECT v FROM words WHERE words.i = 1 + (k * 7 + k / 20) % 20) ||
       CASE WHEN k % 4 = 0 THEN ', volume ' || (1 + k % 3) ELSE '' END,
       1 + (k * 13) % 120,
       1 + (k * 5) % 8,
       round(4.99 + ((k * 577) % 5000) / 100.0, 2),
       date('1960-01-01', '+' || ((k * 997) % 23000) || ' days'),
       (k * 17) % 60
  FROM n;

INSERT INTO customers (id, email, first_name, last_name, city, joined_at)
WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 1500)
SELECT k,
       lower(f.v) || '.' || lower(replace(l.v, '''', '')) || k || '@example.com',
       f.v, l.v,
       CASE WHEN k % 13 = 0 THEN NULL ELSE (SELECT v FROM cities WHERE cities.i = 1 + (k * 7) % 12) END,
       datetime('2019-01-01 08:00:00', '+' || ((k * 7207) % 1800) || ' days', '+' || (k % 600) || ' minutes')
  FROM n
  JOIN first_names f ON f.i = 1 + (k * 3) % 26
  JOIN last_names l ON l.i = 1 + (k * 17) % 25;

INSERT INTO orders (id, customer_id, ordered_at, status)
WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 5000)
SELECT k,
       1 + (k * 389) % 1500,
       datetime('2021-01-01 09:00:00', '+' || ((k * 131) % 1300) || ' days', '+' || ((k * 47) % 720) || ' minutes'),
       CASE (k * 7) % 10 WHEN 0 THEN 'new' WHEN 1 THEN 'paid' WHEN 2 THEN 'cancelled'
            WHEN 3 THEN 'shipped' WHEN 4 THEN 'shipped' ELSE 'delivered' END
  FROM n;

-- One to four lines per order. Stock is topped up first so the trigger above
-- has something to take.
UPDATE books SET in_stock = in_stock + 200;
INSERT INTO order_items (order_id, line_no, book_id, quantity, unit_price)
WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 5000),
     lines(l) AS (SELECT 1 UNION ALL SELECT l + 1 FROM lines WHERE l < 4)
SELECT n.k, lines.l, b.id, 1 + (n.k * lines.l) % 3, b.price
  FROM n
  JOIN lines ON lines.l <= 1 + (n.k * 7) % 4
  JOIN books b ON b.id = 1 + (n.k * 53 + lines.l * 211) % 600;

INSERT INTO reviews (book_id, customer_id, rating, body, created_at)
WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 2500)
SELECT 1 + (k * 29) % 600,
       CASE WHEN k % 17 = 0 THEN NULL ELSE 1 + (k * 61) % 1500 END,
       1 + (k * k) % 5,
       CASE (k * 3) % 5 WHEN 0 THEN NULL WHEN 1 THEN 'Could not put it down.' WHEN 2 THEN 'Fine, but too long.'
            WHEN 3 THEN 'A gift that was well received.' ELSE 'Not what I expected from the title.' END,
       datetime('2021-06-01 12:00:00', '+' || ((k * 113) % 1100) || ' days')
  FROM n;

DROP TABLE temp.first_names;
DROP TABLE temp.last_names;
DROP TABLE temp.cities;
DROP TABLE temp.countries;
DROP TABLE temp.words;

COMMIT;

ANALYZE;
VACUUM;

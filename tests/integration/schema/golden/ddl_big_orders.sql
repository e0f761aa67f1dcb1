CREATE VIEW "big_orders" AS
SELECT orders.id,
    orders.total
   FROM orders
  WHERE (orders.total > (100)::numeric);


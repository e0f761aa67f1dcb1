CREATE TABLE "orders" (
    "id" bigint NOT NULL GENERATED ALWAYS AS IDENTITY,
    "customer_id" integer NOT NULL,
    "total" numeric(10,2) NOT NULL DEFAULT 0,
    "note" text COLLATE "C",
    "placed_at" timestamp with time zone DEFAULT now(),
    CONSTRAINT "orders_pkey" PRIMARY KEY (id),
    CONSTRAINT "orders_customer_id_fkey" FOREIGN KEY (customer_id) REFERENCES customers(id) ON DELETE CASCADE,
    CONSTRAINT "orders_total_check" CHECK ((total >= (0)::numeric))
);

CREATE INDEX orders_customer_idx ON public.orders USING btree (customer_id);

COMMENT ON COLUMN "orders"."total" IS 'Sum in euro';

COMMENT ON TABLE "orders" IS 'Orders of customers';


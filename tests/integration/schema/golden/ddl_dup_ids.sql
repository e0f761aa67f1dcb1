CREATE TABLE "dup_ids" (
    "id" integer,
    "label" text
);

